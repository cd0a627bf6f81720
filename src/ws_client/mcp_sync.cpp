#include "agents/mcp_bridge_port.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "support/async_mutex.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "ws_client/server_tasks.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

namespace quorvik {

namespace asio = boost::asio;
using asio::awaitable;

std::string mcp_entry_name(const json& server_name) {
    if (!server_name.is_string()) return "";
    const auto& name = server_name.get_ref<const std::string&>();
    auto first = name.find('-');
    if (first == std::string::npos) return name;
    auto second = name.find('-', first + 1);
    if (second == std::string::npos) return name;
    return name.substr(second + 1);
}

json mcp_servers_to_json(const json& servers) {
    json entries = json::array();
    for (const auto& server : servers) {
        auto member = [&](const char* key) -> json {
            if (!server.is_object()) return nullptr;
            auto it = server.find(key);
            return it == server.end() ? json(nullptr) : *it;
        };
        json entry = json::object();
        entry["args"] = member("args");
        entry["command"] = member("command");
        entry["env"] = member("env");
        entry["name"] = mcp_entry_name(member("name"));
        entries.push_back(std::move(entry));
    }
    return entries;
}

namespace {

// Syncs run one after the other, in the order the lists arrived, so the file
// always ends up holding the last list whole and the bridge reloads what the
// file holds.
AsyncMutex& sync_mutex() {
    static AsyncMutex mutex;
    return mutex;
}

// Writes the file through a temporary file and a rename; 0600 since server
// entries carry keys in "env". Returns the system's error text on failure.
std::optional<std::string> write_private_file(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return os_error_text(errno);
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return os_error_text(e);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return os_error_text(e);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return os_error_text(e);
    }
    return std::nullopt;
}

// Creates the folder (and parents); a folder we create is private to the user.
std::optional<std::string> make_private_dir(const std::string& path) {
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        bool last = pos == std::string::npos;
        if (::mkdir(partial.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST)
            return os_error_text(errno);
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return os_error_text(errno);
    if (!S_ISDIR(st.st_mode)) return os_error_text(ENOTDIR);
    return std::nullopt;
}

using StepResult = std::optional<std::string>;  // error text ends the task

awaitable<StepResult> run_sync(json payload, WsWriter writer) {
    const json* servers = nullptr;
    if (payload.is_object()) {
        auto it = payload.find("servers");
        if (it != payload.end() && it->is_array()) servers = &*it;
    }
    if (!servers) co_return std::string("Missing servers array");
    log_line("[WsClient] mcp.local.sync: " + std::to_string(servers->size()) + " server(s)");

    auto home = home_dir();
    if (!home) co_return std::string("Cannot find home directory");
    json entries = mcp_servers_to_json(*servers);
    std::string dir = *home + "/.quorvik";
    std::string path = dir + "/mcp-config.json";
    auto written = co_await run_blocking([&]() -> StepResult {
        if (auto e = make_private_dir(dir)) return "Failed to create config dir: " + *e;
        if (auto e = write_private_file(path, dump_json_pretty(entries)))
            return "Failed to write mcp-config.json: " + *e;
        return std::nullopt;
    });
    if (written) co_return written;
    log_line("[WsClient] Wrote " + std::to_string(entries.size()) + " server(s) to " + path);

    if (entries.empty()) co_return co_await send_desktop_register(writer, {});

    std::uint16_t port = MCP_BRIDGE_PORT.load();
    if (port == 0) {
        log_line("[WsClient] MCP bridge not running, tools will be registered after bridge starts");
        co_return std::nullopt;
    }
    HttpRequest reload;
    reload.method = "POST";
    reload.url = "http://127.0.0.1:" + std::to_string(port) + "/reload";
    reload.headers = {{"Content-Type", "application/json"}};
    reload.body = "{}";
    reload.timeout = std::chrono::seconds(30);
    auto reloaded = co_await http_request(std::move(reload));
    if (auto* e = std::get_if<HttpError>(&reloaded); e && e->stage == HttpError::Stage::Send) {
        log_line("[WsClient] MCP bridge reload failed: " + e->message);
    } else {
        long status = std::holds_alternative<HttpError>(reloaded)
                          ? std::get<HttpError>(reloaded).status
                          : std::get<HttpResponse>(reloaded).status;
        if (status >= 200 && status <= 299) {
            log_line("[WsClient] MCP bridge reloaded successfully");
        } else {
            log_line("[WsClient] MCP bridge reload returned status " + status_with_reason(status));
        }
    }

    auto tools = co_await fetch_bridge_tools(port, std::chrono::seconds(10));
    if (tools.error) {
        log_line("[WsClient] Failed to discover tools: " + *tools.error);
        co_return std::nullopt;
    }
    if (tools.not_json) co_return std::nullopt;
    log_line("[WsClient] Discovered " + std::to_string(tools.tools.size()) +
             " MCP tools after reload");
    co_return co_await send_desktop_register(writer, tools.tools);
}

}  // namespace

// `turn` holds this sync's place until it ends.
awaitable<void> ws_handle_mcp_local_sync(json payload, WsWriter writer,
                                         [[maybe_unused]] AsyncMutex::Guard turn) {
    StepResult error;
    try {
        error = co_await run_sync(std::move(payload), std::move(writer));
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) log_line("[WsClient] mcp.local.sync error: " + *error);
}

void start_mcp_local_sync(json payload, WsWriter writer) {
    // The turn is asked for here, in the order the lists arrived; the task runs
    // once it is granted, so the last list sent is the last one written.
    sync_mutex().async_lock(asio::bind_executor(
        runtime().executor(), [payload = std::move(payload), writer = std::move(writer)](
                                  boost::system::error_code, AsyncMutex::Guard turn) mutable {
            asio::co_spawn(
                runtime().executor(),
                ws_handle_mcp_local_sync(std::move(payload), std::move(writer), std::move(turn)),
                asio::detached);
        }));
}

}  // namespace quorvik
