#pragma once
// The one HTTP client of the program: libcurl on the blocking pool, a fresh
// handle per request (nothing pooled or shared between requests), http and
// https only (also on redirects), a bearer token that never follows a
// redirect to another host, and no redirect from https to plain http.

#include "platform/files.hpp"
#include "support/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvik {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A multipart/form-data body of exactly one file part, streamed from an open
// file (the request takes it and closes it).
struct MultipartFile {
    std::string field;         // form field name
    std::string filename;      // the part's file name
    std::string content_type;  // the part's content type
    std::shared_ptr<FileHandle> file;
    std::uint64_t size = 0;
};

// When no total time-out is set, a request is still bounded: it must connect
// within kConnectTimeout, and is abandoned when fewer than kStallBytes arrive or
// leave within kStallTime (so a dead peer cannot hang a command forever).
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kStallTime{60};
inline constexpr long kStallBytes = 1;

struct HttpResponse;

// The most of a body that is read into memory (a body_file has no cap): a peer
// that streams without end must not take the program's memory with it.
inline constexpr std::uint64_t kMaxBodyBytes = 64 * 1024 * 1024;
// The error of a body past that cap.
inline constexpr std::string_view kBodyTooLargeText = "response body too large: more than 64 MiB";
// The error of a body past another cap ("... more than 20 MiB").
std::string body_too_large_text(std::uint64_t max_bytes);

struct HttpRequest {
    std::string method = "GET";  // GET, POST, PUT, DELETE
    std::string url;
    Headers headers;  // added as given; a value with CR, LF or NUL fails the request
    std::optional<std::string> body;  // sent with any method, GET included
    std::optional<MultipartFile> multipart;
    std::optional<std::string> bearer_token;           // "Authorization: Bearer <token>"
    std::optional<std::chrono::milliseconds> timeout;  // total: connect, send and read
    std::chrono::seconds stall_time = kStallTime;      // used only without a total time-out
    // Write the body to this file (created or truncated) instead of memory.
    std::optional<std::string> body_file;
    // Stop before reading the body when the final status is outside 200-299.
    bool skip_error_body = false;
    // A body read into memory that grows past this fails with kBodyTooLargeText.
    std::uint64_t max_body_bytes = kMaxBodyBytes;
    // Called on the transfer's thread after each piece of the final answer's
    // body has been taken, with that answer's status and headers and the
    // piece's size; returning false ends the request with a Body error.
    std::function<bool(const HttpResponse& head, std::size_t bytes)> on_body_bytes;
    // When false, a redirect is the answer (its target in redirect_url).
    bool follow_redirects = true;
    // When set, the URL's host is taken to be at these addresses: no lookup of
    // the client's own, no proxy, and a connection to any other address is
    // refused (the error names it).
    std::vector<boost::asio::ip::address> connect_only_to;
};

struct HttpResponse {
    long status = 0;
    Headers headers;   // of the final response, names lower-cased, in order
    std::string body;  // empty when written to body_file or skipped
    std::uint64_t body_bytes = 0;
    std::string redirect_url;  // a redirect's absolute target, when not followed

    std::optional<std::string> header(std::string_view lower_name) const;
    bool success() const { return status >= 200 && status <= 299; }
};

struct HttpError {
    enum class Stage {
        Send,  // no answer: bad URL, no connection, time-out before the headers
        Body,  // the answer's headers came, reading its body failed
        File,  // reading the upload's file or writing body_file failed
    };
    Stage stage = Stage::Send;
    std::string message;
    long status = 0;  // when the headers came
};

using HttpResult = Expected<HttpResponse, HttpError>;

// The error of a header value that a header cannot carry (CR, LF or NUL).
inline constexpr std::string_view kBadHeaderValueText =
    "builder error: failed to parse header value";

// The error of a redirect from an https address to `target`, a plain one:
// the password or file that the request carries would go there in clear.
std::string redirect_refused_text(std::string_view target);

// The error of a body that was expected to be JSON and is not.
inline constexpr std::string_view kBodyNotJsonText = "error decoding response body: not valid JSON";

// The parts of an http(s) URL that say where it connects: scheme and host in
// lower case, an international host name in its ASCII form, an IPv6 address
// without brackets, and the port (the scheme's default when none is given).
struct UrlTarget {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
};
Expected<UrlTarget> url_target(const std::string& url);

// Loads the HTTP library now rather than with the first request.
void http_global_init();

// Runs the request on the blocking pool.
boost::asio::awaitable<HttpResult> http_request(HttpRequest request);

// Blocking form, for code already on the blocking pool.
HttpResult http_request_blocking(HttpRequest request);

// "404 Not Found"; a code without a standard phrase gives "<unknown status code>".
std::string status_with_reason(long code);
std::string_view reason_phrase(long code);

}  // namespace quorvik
