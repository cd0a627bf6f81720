// quorvik-host: the native core without a window. Carries page commands over
// stdio, one JSON object per line, exactly as the page would call them.
//
//   in:  {"id": 7, "cmd": "connect_server", "args": {...}}   ("bytes": true sends a bytes payload)
//   out: {"id": 7, "ok": <value>} | {"id": 7, "err": "<text>"} | {"channel": n, "message": <json>}
// A line that is no call gets {"id": <its id>, "err": "host: bad request line"}, the id
// null when none could be read.
//
// Log lines go to standard error. File dialogs answer from --dialogs:
//   --dialogs '{"open": [["/a", "/b"], null], "save": ["/x.png", null]}'
// each dialog takes the next answer of its kind (null = cancelled; none left = cancelled),
// and the host logs "[Host] open dialog: <filter> <extensions>" / "[Host] save dialog: ...".
//   --mcp-bridge-port N   starts with the local MCP bridge's port set to N (as if it ran there)
//   --platform-base URL   starts with the platform server's HTTP base address set to URL, as
//                         a connect to that server sets it (send_file's uploads, the images
//                         of the platform's own server)
// The updater's settings, in place of the build's (a release build of the
// program never takes them from outside):
//   --update-endpoint URL   the release feed (with {{target}}, {{arch}}, {{current_version}})
//   --update-pubkey TEXT    the Minisign public key (the key file, its key line, or base64 of
//   either)
//   --program-dir DIR       the installed program folder that an update replaces and a
//                           restart runs from (DIR/quorvik-host); the host removes what an
//                           earlier update left beside it when it starts
// A request line may say where its call comes from, for the permission check:
//   {"id": 1, "cmd": "plugin:updater|check", "origin": {"window": "main", "local": true}}
// On start the host logs "[Host] pid N".
// Questions about the program, answered on stdout before leaving:
//   --is-command NAME...  {"NAME": true|false, ...}: whether each is a page command
//   --page-policy         the Content-Security-Policy the program sends with the page

#include "app/app_commands.hpp"
#include "app/app_state.hpp"
#include "app/process_control.hpp"
#include "config/app_context.hpp"
#include "config/assets.hpp"
#include "ipc/router.hpp"
#include "ipc/wire.hpp"
#include "platform/paths.hpp"
#include "platform/signals.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/outflow.hpp"
#include "support/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <sys/uio.h>
#include <unistd.h>

namespace {

using namespace quorvik;

// Standard output carries the protocol: every line goes through one ordered
// queue that a writer thread empties with as few writes as it can, the way
// the window's queue batches what it hands to the page. Lines are kept as the
// pieces they were made of (never copied into one), and what waits for the
// reader is counted: channel producers wait for room (Outflow) while the
// reader is more than kPageBacklogBytes behind.
class OutputQueue {
  public:
    OutputQueue() : thread_([this] { run(); }) { thread_.detach(); }
    // One line out of its pieces; the line end is added here.
    void push(std::string head, std::string body = {}, std::string tail = {}) {
        std::size_t bytes = head.size() + body.size() + tail.size() + 1;
        flow_.add(bytes);
        std::lock_guard lk(mutex_);
        bool was_empty = pending_.empty();
        pending_.push_back(std::move(head));
        if (!body.empty()) pending_.push_back(std::move(body));
        if (!tail.empty()) pending_.push_back(std::move(tail));
        pending_.emplace_back("\n");
        if (was_empty) cv_.notify_one();
    }
    // Waits until everything pushed so far is written.
    void drain() {
        std::unique_lock lk(mutex_);
        drained_cv_.wait(lk, [&] { return pending_.empty() && !writing_; });
    }
    Outflow& flow() { return flow_; }

  private:
    void run() {
        std::deque<std::string> batch;
        std::unique_lock lk(mutex_);
        for (;;) {
            cv_.wait(lk, [&] { return !pending_.empty(); });
            batch.swap(pending_);
            writing_ = true;
            lk.unlock();
            std::size_t bytes = 0;
            for (const auto& piece : batch) bytes += piece.size();
            write_all(batch);
            batch.clear();
            flow_.remove(bytes);
            lk.lock();
            writing_ = false;
            if (pending_.empty()) drained_cv_.notify_all();
        }
    }
    // The pieces in order, as many to a system call as it takes.
    static void write_all(std::deque<std::string>& pieces) {
        constexpr std::size_t kMaxPieces = 512;
        std::size_t next = 0, offset = 0;  // offset into pieces[next]
        while (next < pieces.size()) {
            iovec iov[kMaxPieces];
            std::size_t count = 0;
            for (std::size_t i = next; i < pieces.size() && count < kMaxPieces; ++i) {
                std::size_t skip = i == next ? offset : 0;
                iov[count].iov_base = pieces[i].data() + skip;
                iov[count].iov_len = pieces[i].size() - skip;
                ++count;
            }
            ssize_t n = ::writev(1, iov, static_cast<int>(count));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the reader went away
            auto left = static_cast<std::size_t>(n);
            while (next < pieces.size() && left >= pieces[next].size() - offset) {
                left -= pieces[next].size() - offset;
                // A written piece goes at once: a 64 MiB line is not kept for the batch.
                std::string().swap(pieces[next]);
                ++next;
                offset = 0;
            }
            offset += left;
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_, drained_cv_;
    std::deque<std::string> pending_;
    bool writing_ = false;
    Outflow flow_{kPageBacklogBytes};
    std::thread thread_;
};

OutputQueue& output() {
    static OutputQueue* queue = new OutputQueue;
    return *queue;
}

void write_out(std::string line) {
    output().push(std::move(line));
}

std::mutex g_pending_mutex;
std::condition_variable g_pending_cv;
int g_pending = 0;

class HostReply : public Reply {
  public:
    explicit HostReply(std::string id) : id_(std::move(id)) {
        std::lock_guard lk(g_pending_mutex);
        ++g_pending;
    }
    void answer(CommandOutcome outcome) override {
        if (answered_.exchange(true)) {
            write_out(R"({"id":)" + id_ + R"(,"err":"host: second answer"})");
            return;
        }
        if (outcome.ok) {
            output().push(R"({"id":)" + id_ + R"(,"ok":)", std::move(outcome.text), "}");
        } else {
            output().push(R"({"id":)" + id_ + R"(,"err":)", dump_json(json(outcome.text)), "}");
        }
        std::lock_guard lk(g_pending_mutex);
        --g_pending;
        g_pending_cv.notify_all();
    }

  private:
    std::string id_;
    std::atomic<bool> answered_{false};
};

class HostChannel : public Channel {
  public:
    explicit HostChannel(std::uint32_t id) : id_(id) {}
    bool send(std::string json_text) override {
        output().push(R"({"channel":)" + std::to_string(id_) + R"(,"message":)",
                      std::move(json_text), "}");
        return true;
    }
    boost::asio::awaitable<void> room() override { co_await output().flow().room(); }

  private:
    std::uint32_t id_;
};

class HostDialogs : public Dialogs {
  public:
    explicit HostDialogs(json dialogs) {
        if (dialogs.contains("open") && dialogs["open"].is_array())
            for (auto& a : dialogs["open"]) open_answers_.push_back(a);
        if (dialogs.contains("save") && dialogs["save"].is_array())
            for (auto& a : dialogs["save"]) save_answers_.push_back(a);
    }

    boost::asio::awaitable<std::optional<std::vector<std::string>>> pick_files(
        FileFilter filter) override {
        log_line("[Host] open dialog: " + filter.name + " " + join(filter.extensions));
        json answer = next(open_answers_);
        if (!answer.is_array()) co_return std::nullopt;
        std::vector<std::string> paths;
        for (auto& p : answer)
            if (p.is_string()) paths.push_back(p.get<std::string>());
        co_return paths;
    }

    boost::asio::awaitable<std::optional<std::string>> save_file(std::string default_name,
                                                                 FileFilter filter) override {
        log_line("[Host] save dialog: " + default_name + " " + filter.name + " " +
                 join(filter.extensions));
        json answer = next(save_answers_);
        if (!answer.is_string()) co_return std::nullopt;
        co_return answer.get<std::string>();
    }

  private:
    static std::string join(const std::vector<std::string>& items) {
        std::string out;
        for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
        return out;
    }
    json next(std::deque<json>& answers) {
        std::lock_guard lk(mutex_);
        if (answers.empty()) return nullptr;
        json a = std::move(answers.front());
        answers.pop_front();
        return a;
    }
    std::mutex mutex_;
    std::deque<json> open_answers_, save_answers_;
};

class HostCarrier : public Carrier {
  public:
    explicit HostCarrier(json dialogs) : dialogs_(std::move(dialogs)) {}
    std::shared_ptr<Channel> channel(std::uint32_t id) override {
        return std::make_shared<HostChannel>(id);
    }
    Dialogs& dialogs() override { return dialogs_; }

  private:
    HostDialogs dialogs_;
};

}  // namespace

int main(int argc, char** argv) {
    ignore_write_signals();
    set_log_stream(stderr);
    if (argc >= 2 && std::strcmp(argv[1], "--is-command") == 0) {
        json known = json::object();
        ipc::Router router(runtime().executor());
        add_all_commands(router);
        for (int i = 2; i < argc; ++i) known[argv[i]] = router.has_command(argv[i]);
        std::printf("%s\n", dump_json(known).c_str());
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--page-policy") == 0) {
        std::printf("%.*s\n", static_cast<int>(kPageContentSecurityPolicy.size()),
                    kPageContentSecurityPolicy.data());
        return 0;
    }
    json dialogs = json::object();
    AppState state;
    AppConfig config = build_app_config();
    updater::UpdaterConfig update_config = updater::default_updater_config(config);
    std::optional<std::string> program_dir;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dialogs") == 0 && i + 1 < argc) {
            auto parsed = parse_json(argv[++i]);
            if (!parsed || !parsed->is_object()) {
                std::fprintf(stderr, "--dialogs wants a JSON object\n");
                return 2;
            }
            dialogs = *parsed;
        } else if (std::strcmp(argv[i], "--mcp-bridge-port") == 0 && i + 1 < argc) {
            state.mcp_bridge->set_endpoint({static_cast<std::uint16_t>(std::atoi(argv[++i])), ""});
        } else if (std::strcmp(argv[i], "--platform-base") == 0 && i + 1 < argc) {
            state.upload_slot->set(argv[++i], std::nullopt);
        } else if (std::strcmp(argv[i], "--update-endpoint") == 0 && i + 1 < argc) {
            update_config.settings.endpoints = {argv[++i]};
        } else if (std::strcmp(argv[i], "--update-pubkey") == 0 && i + 1 < argc) {
            update_config.settings.pubkey = argv[++i];
        } else if (std::strcmp(argv[i], "--program-dir") == 0 && i + 1 < argc) {
            program_dir = argv[++i];
        }
    }
    log_line("[Host] pid " + std::to_string(::getpid()));
    std::string executable = executable_path().value_or(argv[0]);
    update_config.program.reset();
    if (program_dir) {
        std::string name = executable.substr(executable.rfind('/') + 1);
        auto folder = updater::program_folder_at(*program_dir, name);
        if (!folder) {
            std::fprintf(stderr, "--program-dir: %s\n", folder.error().c_str());
            return 2;
        }
        update_config.program = *folder;
        executable = folder->path();
        updater::remove_update_leftovers(*folder);
    }
    state.updater = std::make_shared<updater::Updater>(update_config);
    state.process_control = std::make_shared<ProcessControl>(
        executable, own_arguments(),
        [](int code) {
            // What was answered reaches the reader before the process ends.
            output().drain();
            std::fflush(stderr);
            std::_Exit(code);
        },
        state.updater);
    ipc::Router router(runtime().executor());
    add_all_commands(router);
    check_permissions_with(router, config.permissions.commands);
    state.manage(router.state());
    auto carrier = std::make_shared<HostCarrier>(dialogs);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        auto call = ipc::parse_wire_call(line);
        if (!call) {
            write_out(R"({"id":)" + dump_json(call.error().id) +
                      R"(,"err":"host: bad request line"})");
            continue;
        }
        Invocation inv;
        inv.command = std::move(call->command);
        inv.args = std::move(call->args);
        inv.bytes_payload = call->bytes;
        inv.unreadable = std::move(call->unreadable);
        inv.reply = std::make_shared<HostReply>(dump_json(call->id));
        inv.carrier = carrier;
        if (call->origin) {
            const json& o = *call->origin;
            if (auto w = o.find("window"); w != o.end() && w->is_string()) inv.origin.window = *w;
            if (auto l = o.find("local"); l != o.end() && l->is_boolean()) inv.origin.local = *l;
        }
        router.invoke(std::move(inv));
        // A rare long line's buffer is not kept for the short ones.
        if (line.capacity() > (1u << 20)) std::string().swap(line);
    }
    // End of input: let the commands in flight answer, then leave.
    std::unique_lock lk(g_pending_mutex);
    g_pending_cv.wait(lk, [] { return g_pending == 0; });
    output().drain();
    std::_Exit(0);
}
