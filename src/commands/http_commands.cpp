// HTTP requests on behalf of the page, free of the web view's cross-origin rules.
#include "commands/commands.hpp"
#include "commands/timed_commands.hpp"
#include "platform/checked_fetch.hpp"
#include "platform/http_client.hpp"
#include "platform/text_case.hpp"
#include "skill_executor/upload_server_info.hpp"
#include "support/charset.hpp"
#include "support/text.hpp"

namespace quorvik::commands {

namespace {

using boost::asio::awaitable;
using OptText = std::optional<std::string>;

// Upper-cased as Unicode text ("poſt" and "poﬆ" are POST too); only these
// three exact names change the method, anything else, PATCH and HEAD
// included, is a GET.
std::string map_method(std::string_view method) {
    std::string upper = to_upper_unicode(method);
    if (upper == "PUT" || upper == "POST" || upper == "DELETE") return upper;
    return "GET";
}

// A header value the page can use as a blob type: visible ASCII and tab only.
bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// [type, base64 of the bytes], written straight into one string: a JSON
// array of numbers took three and a half characters per byte and froze the
// page while it parsed them.
std::string image_answer(const std::string& type, std::string_view bytes) {
    std::string quoted = dump_json(json(type));
    std::string out;
    out.reserve(quoted.size() + 6 + base64_size(bytes.size()));
    out += '[';
    out += quoted;
    out += ",\"";
    append_base64(out, bytes);
    out += "\"]";
    return out;
}

awaitable<CommandOutcome> http_fetch(std::string url, std::string method, OptText body,
                                     OptText auth_token) {
    HttpRequest request;
    request.method = map_method(method);
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"}};
    request.bearer_token = std::move(auth_token);
    request.body = std::move(body);
    auto result = co_await http_request(std::move(request));
    if (!result) co_return CommandOutcome::error(std::move(result).error().message);
    // The status is the page's business: error answers carry the platform's own fields.
    auto& response = *result;
    co_return CommandOutcome::value(
        json(decode_body_text(response.body, response.header("content-type"))));
}

}  // namespace

awaitable<CommandOutcome> fetch_image_bytes_within(std::string url, std::chrono::milliseconds total,
                                                   HopCheck check) {
    HttpRequest request;
    request.url = std::move(url);
    request.timeout = total;
    request.skip_error_body = true;
    request.max_body_bytes = kMaxImageBytes;
    auto result = co_await http_request_checked(std::move(request), std::move(check));
    if (!result) {
        HttpError error = std::move(result).error();
        if (error.stage == HttpError::Stage::Body)
            co_return CommandOutcome::error(std::move(error.message));
        co_return CommandOutcome::error("Fetch failed: " + error.message);
    }
    auto& response = *result;
    if (!response.success())
        co_return CommandOutcome::error("HTTP " + status_with_reason(response.status));
    auto header = response.header("content-type");
    std::string type = header && is_visible_ascii(*header) ? *header : "image/png";
    co_return CommandOutcome{true, image_answer(type, response.body)};
}

namespace {
// Images come from the public internet, or from the platform's own server,
// which a test or a private deployment may run on this computer or its network.
awaitable<CommandOutcome> fetch_image_bytes(UploadSlot& platform, std::string url) {
    HopCheck check;
    if (auto info = platform.get()) check.trusted = info->base;
    co_return co_await fetch_image_bytes_within(std::move(url), kImageFetchTimeout,
                                                std::move(check));
}
}  // namespace

void add_http_commands(ipc::Router& router) {
    using namespace ipc;
    router.add("http_fetch", http_fetch, text("url"), text("method"), opt_text("body"),
               opt_text("authToken"));
    router.add("fetch_image_bytes", fetch_image_bytes, service<UploadSlot>(), text("url"));
}

}  // namespace quorvik::commands
