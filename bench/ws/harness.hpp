// Pieces shared by the bench_ws modes: a platform-side WebSocket server run in
// the bench, quorvik-host on pipes, and the figures.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "bench_ws: %s\n", what.c_str());
    std::exit(1);
}

inline double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Percentiles {
    double p50, p99, max, mean;
};

// Nearest rank by floor(q × n), clamped to the last index. With 100 samples, p50 is index 50 and
// p99 is index 99. An empty input gives all zeros.
inline Percentiles percentiles(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0, 0};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
    };
    double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    return {at(0.50), at(0.99), v.back(), mean};
}

// A "Key:   123 kB" line of a /proc file, in KiB; -1 when missing.
inline long proc_kib(const std::string& path, const char* key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

inline long status_kib(pid_t pid, const char* key) {
    return proc_kib("/proc/" + std::to_string(pid) + "/status", key);
}

// ---------------------------------------------------------------------------
// The server: one WebSocket client at a time on a synchronous stream; plain
// HTTP POST /upload on the same port is read, counted and answered.

class Server {
  public:
    // Port 0 lets the kernel choose. port() reads the chosen port back from the acceptor.
    Server() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { accept_loop(); });
    }
    // Servers live until the process ends: their accept threads never stop.
    ~Server() = delete;
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    // Blocks until a WebSocket handshake has finished, then returns the stream most recently
    // stored by serve.
    websocket::stream<tcp::socket>& wait_client() {
        std::unique_lock lk(mutex_);
        cv_.wait(lk, [&] { return ws_ != nullptr; });
        return *ws_;
    }

  private:
    // Each connection is handled on its own detached thread. Any accept error ends the loop.
    void accept_loop() {
        for (;;) {
            tcp::socket socket(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec) return;
            std::thread([this, s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
        }
    }
    // One HTTP request is read in full. With no body limit, the whole upload is held in memory as
    // a string.
    void serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec) return;
        auto req = parser.release();
        if (websocket::is_upgrade(req)) {
            // No delay keeps small frames from being held back, so round-trip times are not
            // padded.
            socket.set_option(tcp::no_delay(true), ec);
            // The stream outlives this thread because ownership passes to ws_ under the mutex.
            auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
            ws->read_message_max(64 * 1024 * 1024);
            ws->accept(req, ec);
            if (ec) return;
            std::lock_guard lk(mutex_);
            ws_ = std::move(ws);
            cv_.notify_all();
            return;
        }
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        // The answer's size is the number of body bytes actually received.
        res.body() = R"({"id":"f1","url":"http://x/f1","name":"big.bin","size":)" +
                     std::to_string(req.body().size()) +
                     R"(,"mimeType":"application/octet-stream"})";
        res.prepare_payload();
        http::write(socket, res, ec);
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::unique_ptr<websocket::stream<tcp::socket>> ws_;
};

// ---------------------------------------------------------------------------
// quorvik-host on pipes; every stdout line is time-stamped on arrival.

struct HostOptions {
    std::vector<std::string> args;
    std::vector<std::string> env;  // "KEY=value", replacing the inherited KEY
    std::string stderr_path = "/dev/null";
};

class Host {
  public:
    // stdin and stdout become pipes, and stderr goes to stderr_path, created or truncated. The
    // environment starts with options.env. An inherited entry is added only if no option entry
    // begins with its key. The key includes '=', so HOME does not shadow HOMEDIR.
    explicit Host(const std::string& path, HostOptions options = {}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) die("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, options.stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> argv_s{path};
        for (auto& a : options.args) argv_s.push_back(a);
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s = options.env;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            auto key = entry.substr(0, entry.find('=') + 1);
            bool replaced = std::any_of(env_s.begin(), env_s.end(),
                                        [&](const std::string& s) { return s.rfind(key, 0) == 0; });
            if (!replaced) env_s.emplace_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()))
            die("cannot start " + path);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        // The reader starts only after out_ is set.
        reader_ = std::thread([this] { read_loop(); });
    }
    // The host gets up to 500 checks 10 ms apart, about 5 s, to exit after its input ends. The
    // reader then sees EOF and can be joined.
    ~Host() {
        // End of input lets the host leave by itself (a profiler wrapping it can
        // then finish its file); a host that hangs is killed.
        ::close(in_);
        int st;
        for (int i = 0; i < 500 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::waitpid(pid_, &st, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
        }
        if (reader_.joinable()) reader_.join();
        ::close(out_);
    }
    pid_t pid() const { return pid_; }
    void send(const std::string& line) {
        std::string l = line + "\n";
        if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) die("host stdin");
    }
    // Called for every line with its arrival time.
    std::function<void(const std::string&, Clock::time_point)> on_line;
    // Waits for a line containing needle.
    std::string wait_line(const std::string& needle) {
        std::unique_lock lk(mutex_);
        for (;;) {
            for (auto it = lines_.begin(); it != lines_.end(); ++it) {
                if (it->find(needle) != std::string::npos) {
                    std::string s = *it;
                    lines_.erase(it);
                    return s;
                }
            }
            // The 30 s limit applies only while the queue is empty. If unmatched lines are queued,
            // the wait returns at once.
            if (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !lines_.empty(); }))
                die("host did not answer " + needle);
            // The short wait keeps the loop from spinning over unmatched lines until a new line
            // arrives.
            if (lines_.size() > 0 && lines_.back().find(needle) == std::string::npos)
                cv_.wait_for(lk, std::chrono::milliseconds(50));
        }
    }
    // When false, lines go only to on_line and are not queued. wait_line then cannot see them.
    std::atomic<bool> keep_lines{true};

  private:
    // All lines taken from one read share its timestamp. A partial last line stays in buffer until
    // its newline arrives.
    void read_loop() {
        std::string buffer;
        char chunk[1 << 16];
        for (;;) {
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return;
            auto now = Clock::now();
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0, pos;
            while ((pos = buffer.find('\n', start)) != std::string::npos) {
                std::string line = buffer.substr(start, pos - start);
                start = pos + 1;
                if (on_line) on_line(line, now);
                if (keep_lines) {
                    std::lock_guard lk(mutex_);
                    lines_.push_back(std::move(line));
                    cv_.notify_all();
                }
            }
            buffer.erase(0, start);
        }
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
};

// connect_server from the host to the bench's server, through "connected" and
// "desktop.register".
inline void connect_host(Host& host, Server& server, const std::string& mode = "bench") {
    host.send(R"({"id":1,"cmd":"connect_server","args":{"url":"ws://127.0.0.1:)" +
              std::to_string(server.port()) + R"(/ws","mode":")" + mode +
              R"(","onEvent":"__CHANNEL__:1"}})");
    auto& ws = server.wait_client();
    beast::flat_buffer b;
    ws.read(b);  // connect
    ws.text(true);
    ws.write(asio::buffer(
        std::string(R"({"type":"connected","payload":{"sessionId":"bench","skills":[]}})")));
    b.clear();
    ws.read(b);  // desktop.register
    host.wait_line("\"id\":1,");
}

// One frame out, frames in until one contains `expect`: the milliseconds
// between, and that frame in *answer when given.
inline double round_trip(websocket::stream<tcp::socket>& ws, const std::string& frame,
                         const std::string& expect, std::string* answer = nullptr) {
    beast::flat_buffer b;
    auto t0 = Clock::now();
    ws.write(asio::buffer(frame));
    for (;;) {
        b.clear();
        ws.read(b);
        auto data = b.data();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        if (text.find(expect) != std::string_view::npos) {
            double t = ms(Clock::now() - t0);
            if (answer) answer->assign(text);
            return t;
        }
    }
}

}  // namespace bench
