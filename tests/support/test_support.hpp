#pragma once
// What the C++ tests share: scratch folders, reading and writing whole files,
// running a coroutine to its end with its exception kept, and the log lines
// written while a test runs.

#include "support/log.hpp"
#include "support/runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvik::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes. `tag` names it, for a test that leaves it behind.
class TempDir {
  public:
    explicit TempDir(const std::string& tag = "quorvik-test") {
        static std::atomic<int> counter{0};
        path_ = fs::temp_directory_path() /
                (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // Writes a file inside; returns its path.
    std::string write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ / name, std::ios::binary) << bytes;
        return (path_ / name).string();
    }

  private:
    fs::path path_;
};

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the whole file, creating its folder when missing; returns its path.
inline std::string write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

// Runs the coroutine on the runtime and waits for its end; what it threw is
// thrown here. The bound only keeps a hung coroutine from hanging the run.
template <typename T>
T run(boost::asio::awaitable<T> task, std::chrono::seconds bound = std::chrono::seconds(120)) {
    auto done =
        boost::asio::co_spawn(runtime().executor(), std::move(task), boost::asio::use_future);
    if (done.wait_for(bound) != std::future_status::ready)
        throw std::runtime_error("the coroutine did not finish in time");
    return done.get();
}

// Log lines written while it lives.
class LogCapture {
  public:
    LogCapture() : file_(std::tmpfile()) { set_log_stream(file_); }
    ~LogCapture() {
        set_log_stream(nullptr);
        std::fclose(file_);
    }
    std::vector<std::string> lines() {
        std::fflush(file_);
        std::rewind(file_);
        std::vector<std::string> out;
        std::string line;
        int c;
        while ((c = std::fgetc(file_)) != EOF) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line.push_back(static_cast<char>(c));
            }
        }
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

  private:
    std::FILE* file_;
};

}  // namespace quorvik::test
