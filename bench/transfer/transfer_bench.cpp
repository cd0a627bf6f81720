// Transfer benchmark: download_file and upload_local_file through quorvik-host
// against curl on the same loopback server, with the host's peak memory; then
// fetch_image_bytes of a 20 MiB image (the most an image may be) against curl
// writing the same file.
//
//   bench_transfer <quorvik-host> [--size-mib N] [--runs N]
//
// The server streams a generated body for GET /file and reads and discards the
// body of POST /upload, answering JSON. Each measurement uses a fresh host, timed
// from the command line written to the answer read; curl is timed from start to
// exit. The best of the runs is compared.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Declared here for the loop in spawn that copies the inherited environment entry by entry.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

// Prints the reason and exits with status 1, so a failed check stops the bench before any figures
// from that run are printed.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_transfer: %s\n", what.c_str());
    std::exit(1);
}

// Loops because send may accept only part of the buffer. EINTR is retried, and an error or a
// zero-byte send returns false. MSG_NOSIGNAL turns a write to a closed peer into an error instead
// of a SIGPIPE that would kill the bench.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// --- the loopback server ---

class Server {
  public:
    // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back.
    // The accept thread starts last, once every field it touches is set.
    explicit Server(std::uint64_t size) : size_(size), chunk_(kMiB) {
        // One MiB of patterned bytes, sent again and again to make up a body of any size.
        for (std::size_t i = 0; i < chunk_.size(); ++i) chunk_[i] = static_cast<char>(i * 31 + 7);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0)
            die("cannot listen on 127.0.0.1");
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    // shutdown wakes the accept4 blocked on the listener, so the loop sees stopping_ and returns.
    // Only the accept thread is joined; connection threads are detached.
    ~Server() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The body bytes counted by the most recent finished upload. It is written on a connection
    // thread and read on the main thread, hence atomic.
    std::uint64_t uploaded() const { return uploaded_; }

  private:
    // Each connection gets its own detached thread, which serves one request and closes the
    // socket. A failed accept while not stopping is retried.
    void accept_loop() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            std::thread([this, fd] {
                serve(fd);
                ::close(fd);
            }).detach();
        }
    }

    // Reads until the blank line that ends the headers. Any bytes read past it are the start of
    // the upload body, kept in rest.
    void serve(int fd) {
        std::string head;
        std::vector<char> buf(256 * 1024);
        std::size_t end;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return;
            head.append(buf.data(), static_cast<std::size_t>(n));
        }
        std::string rest = head.substr(end + 4);
        // Keeps the CRLF of the last header line but drops the blank line. The lower-cased copy
        // serves case-insensitive header lookups.
        head.resize(end + 2);
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // rfind at position 0 is a prefix test on the request line.
        if (head.rfind("GET /file", 0) == 0) {
            std::string h =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: " +
                std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
            if (!send_all(fd, h.data(), h.size())) return;
            // With a 1 GiB size and the 1 MiB chunk, this sends 1024 full chunks. A size that is
            // not a multiple of the chunk ends with a shorter piece.
            for (std::uint64_t left = size_; left > 0;) {
                std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_.size()));
                if (!send_all(fd, chunk_.data(), n)) return;
                left -= n;
            }
            return;
        }
        if (head.rfind("POST /upload", 0) != 0) {
            std::string h =
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(fd, h.data(), h.size());
            return;
        }
        // A client that sends Expect: 100-continue (curl does this for large bodies) waits for
        // this interim answer before sending the body.
        if (lower.find("expect: 100-continue") != std::string::npos) {
            std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!send_all(fd, cont.data(), cont.size())) return;
        }
        auto cl = lower.find("content-length:");
        if (cl == std::string::npos) die("upload without Content-Length");
        // 15 is the length of "content-length:". strtoull skips the space before the digits.
        std::uint64_t length = std::strtoull(lower.c_str() + cl + 15, nullptr, 10);
        std::uint64_t got = rest.size();
        // The body is discarded as it arrives. Only its byte count is kept, so memory stays at one
        // 256 KiB buffer for any size.
        while (got < length) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return;
            got += static_cast<std::uint64_t>(n);
        }
        uploaded_ = got;
        std::string body = R"({"id":"bench","url":"/files/bench","name":"upload.bin","size":)" +
                           std::to_string(size_) + R"(,"mimeType":"application/octet-stream"})";
        std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        send_all(fd, h.data(), h.size());
    }

    std::uint64_t size_;
    std::vector<char> chunk_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> uploaded_{0};
    std::thread thread_;
};

// --- running programs ---

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd,
            int stdout_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A negative descriptor leaves the parent's stdin or stdout in place.
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_s;
    // HOME and XDG_CONFIG_HOME are never inherited, so the entries in env are the only ones the
    // child sees. For curl, which gets an empty env, neither is set.
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0)
            env_s.push_back(entry);
    }
    for (auto& e : env) env_s.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for a bare name such as "curl".
    int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) die("cannot start " + argv[0]);
    return pid;
}

struct HostRun {
    double seconds = 0;
    long peak_kib = 0;
    std::string answer;
};

// VmHWM is the peak resident set size in kB. stol skips the spaces after the key. The result is 0
// if the line or the process is gone.
long peak_memory_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// One command through a fresh quorvik-host; times the command alone.
HostRun run_host(const std::string& host, const fs::path& home, const std::string& request,
                 const std::vector<std::string>& options = {}) {
    int in[2], out[2];
    // O_CLOEXEC keeps every pipe end out of the child except the two that spawn dups onto its
    // stdin and stdout.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    std::vector<std::string> argv = {host};
    argv.insert(argv.end(), options.begin(), options.end());
    pid_t pid =
        spawn(argv, {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string()},
              in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    // Let the host start, and earlier runs' dirty pages reach the disk, before
    // the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::sync();
    std::string line = request + "\n";
    // The clock starts just before the request is written, so the host's own start-up is not
    // counted.
    auto start = Clock::now();
    if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("write");
    // The answer line may be tens of megabytes (an image): read in blocks.
    std::string answer;
    std::vector<char> block(1 << 16);
    for (;;) {
        ssize_t n = ::read(out[0], block.data(), block.size());
        if (n <= 0) break;
        answer.append(block.data(), static_cast<std::size_t>(n));
        // A block that ends in a newline is taken as the end of the single answer line. EOF
        // without one also ends the loop, with whatever arrived.
        if (answer.back() == '\n') {
            answer.pop_back();
            break;
        }
    }
    HostRun run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Read while the host is still alive. Once it is reaped, its /proc entry no longer exists.
    run.peak_kib = peak_memory_kib(pid);
    run.answer = answer;
    ::close(in[1]);
    // Closing stdin lets the host end on its own. waitpid reaps it before its output pipe is
    // closed.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    return run;
}

// Unlike run_host, curl is timed from spawn to exit, so its start-up is included. A nonzero exit
// stops the bench.
double run_curl(const std::vector<std::string>& argv) {
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::sync();
    auto start = Clock::now();
    pid_t pid = spawn(argv, {}, -1, devnull);
    int status = 0;
    ::waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(devnull);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed");
    return seconds;
}

// Writes size bytes of a fixed pattern in 1 MiB pieces. For example, 64 MiB takes 64 writes.
void write_upload_file(const fs::path& path, std::uint64_t size) {
    std::vector<char> chunk(kMiB);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 13 + 1);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t left = size; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    if (!out) die("cannot write " + path.string());
}

// The times start at 1e9 so that the first run's time always becomes the minimum. peak_kib keeps
// the largest host peak over the runs.
struct Figures {
    double host = 1e9, curl = 1e9;
    long peak_kib = 0;
};

void measure(const std::string& host, const fs::path& work, std::uint64_t size, int runs,
             bool with_curl) {
    Server server(size);
    fs::path home = work / "home";
    fs::path downloads = home / "Downloads";
    fs::create_directories(downloads);
    fs::path upload = work / "upload.bin";
    // The upload file is written only when it is missing or has the wrong size.
    if (!fs::exists(upload) || fs::file_size(upload) != size) write_upload_file(upload, size);

    Figures down, up;
    for (int i = 0; i < runs; ++i) {
        // Each run starts without file.bin, so the size check below sees only the file this run
        // wrote.
        fs::remove(downloads / "file.bin");
        auto r = run_host(host, home,
                          R"({"id":1,"cmd":"download_file","args":{"url":")" + server.base() +
                              R"(/file","fileName":"file.bin"}})");
        // Success is judged by an "ok" key anywhere in the host's answer line. Any other answer is
        // printed and ends the bench.
        if (r.answer.find("\"ok\"") == std::string::npos) die("download_file: " + r.answer);
        if (fs::file_size(downloads / "file.bin") != size) die("download_file: wrong size");
        down.host = std::min(down.host, r.seconds);
        down.peak_kib = std::max(down.peak_kib, r.peak_kib);
        fs::remove(downloads / "file.bin");
        if (with_curl)
            down.curl =
                std::min(down.curl, run_curl({"curl", "-s", "-o", (downloads / "file.bin").string(),
                                              server.base() + "/file"}));
        fs::remove(downloads / "file.bin");

        r = run_host(host, home,
                     R"({"id":2,"cmd":"upload_local_file","args":{"path":")" + upload.string() +
                         R"(","serverUrl":")" + server.base() + R"("}})");
        if (r.answer.find("\"ok\"") == std::string::npos) die("upload_local_file: " + r.answer);
        // uploaded() holds the count from the latest upload request, which was the host's, because
        // curl runs only after this check.
        if (server.uploaded() < size) die("upload_local_file: short body");
        up.host = std::min(up.host, r.seconds);
        up.peak_kib = std::max(up.peak_kib, r.peak_kib);
        if (with_curl)
            up.curl = std::min(up.curl,
                               run_curl({"curl", "-s", "-o", "/dev/null", "-F",
                                         "file=@" + upload.string(), server.base() + "/upload"}));
    }
    // The ratio is host time over curl time. For example, 1.10 s against 1.00 s prints 1.10x.
    // Without curl, only the host time and peak are shown.
    auto line = [&](const char* what, const Figures& f) {
        std::printf("  %-8s %5llu MiB  host %6.3f s", what,
                    static_cast<unsigned long long>(size / kMiB), f.host);
        if (with_curl) std::printf("  curl %6.3f s  ratio %4.2fx", f.curl, f.host / f.curl);
        std::printf("  host peak %ld KiB\n", f.peak_kib);
    };
    line("download", down);
    line("upload", up);
    std::fflush(stdout);
    fs::remove(upload);
}

// fetch_image_bytes of the largest image taken (20 MiB), the server taken as
// the platform's own: its answer is the type and the bytes in base64, one
// line of about 27 MiB.
void measure_image(const std::string& host, const fs::path& work, int runs) {
    // The server streams a body of exactly this size at /file. The host is pointed at the same
    // address with --platform-base.
    constexpr std::uint64_t size = 20 * kMiB;
    Server server(size);
    fs::path home = work / "home";
    fs::create_directories(home);
    Figures f;
    for (int i = 0; i < runs; ++i) {
        auto r = run_host(
            host, home,
            R"({"id":1,"cmd":"fetch_image_bytes","args":{"url":")" + server.base() + R"(/file"}})",
            {"--platform-base", server.base()});
        // The answer must begin with the id, the ok key, and the MIME type the server sends. The
        // base64 text follows.
        if (r.answer.rfind(R"({"id":1,"ok":["application/octet-stream",")", 0) != 0)
            die("fetch_image_bytes: " + r.answer.substr(0, 200));
        // Base64 of 20971520 bytes is (20971520 + 2) / 3 * 4 = 27962028 characters. The 45 covers
        // the 42-character prefix checked above and three closing characters.
        if (r.answer.size() != 45 + (size + 2) / 3 * 4) die("fetch_image_bytes: wrong size");
        f.host = std::min(f.host, r.seconds);
        f.peak_kib = std::max(f.peak_kib, r.peak_kib);
        fs::path file = work / "image.bin";
        // curl writes the same bytes to a file, as raw bytes rather than base64.
        f.curl = std::min(f.curl,
                          run_curl({"curl", "-s", "-o", file.string(), server.base() + "/file"}));
        if (fs::file_size(file) != size) die("curl: wrong size");
        fs::remove(file);
    }
    std::printf("  %-8s %5llu MiB  host %6.3f s  curl %6.3f s  ratio %4.2fx  host peak %ld KiB\n",
                "image", static_cast<unsigned long long>(size / kMiB), f.host, f.curl,
                f.host / f.curl, f.peak_kib);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: bench_transfer <quorvik-host> [--size-mib N] [--runs N]");
    // Made absolute so that posix_spawnp takes a bare name from the current directory instead of
    // searching PATH.
    std::string host = fs::absolute(argv[1]).string();
    std::uint64_t size_mib = 1024;
    int runs = 3;
    // Options are read in pairs. Unknown flags, and a trailing flag without a value, are ignored.
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size-mib") == 0)
            size_mib = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    }
    // In memory when there is a tmpfs: the disk's writeback would drown the
    // difference between the two clients in noise.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // The process id in the name keeps concurrent benches from sharing files.
    fs::path work = base / ("quorvik-bench-transfer-" + std::to_string(::getpid()));
    fs::create_directories(work);
    std::printf(
        "transfer bench: best of %d runs, loopback, goal ratio <= 1.10x, host peak < 64 MiB\n",
        runs);
    // A small size first: the peak memory must not grow with the size.
    measure(host, work, 64 * kMiB, 1, false);
    // The full-size run is the only one compared with curl. Its host peak can be set against the
    // 64 MiB run's peak above.
    measure(host, work, size_mib * kMiB, runs, true);
    measure_image(host, work, runs);
    fs::remove_all(work);
    return 0;
}
