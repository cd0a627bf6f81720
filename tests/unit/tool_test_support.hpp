#pragma once
// Shared pieces of the desktop-tool tests: calling the dispatcher as the
// connection's task does, a scratch folder, and captured log lines.

#include "skill_executor/skill_executor.hpp"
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
#include <sstream>
#include <string>
#include <vector>

namespace quorvik::test {

namespace fs = std::filesystem;

// Runs the tool on the runtime and waits for its answer. The bound only keeps
// a hung tool from hanging the test run.
inline ToolResult call_tool(std::string function, json args) {
    auto answer = boost::asio::co_spawn(
        runtime().executor(), skill_executor_execute(std::move(function), std::move(args)),
        boost::asio::use_future);
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the tool never answered";
        return std::string("<no answer>");
    }
    return answer.get();
}

inline json ok(const ToolResult& r) {
    if (auto* e = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << "tool failed: " << *e;
        return nullptr;
    }
    return std::get<json>(r);
}

inline std::string err(const ToolResult& r) {
    if (auto* j = std::get_if<json>(&r)) {
        ADD_FAILURE() << "expected an error, got " << j->dump();
        return {};
    }
    return std::get<std::string>(r);
}

class ScratchDir {
  public:
    ScratchDir() {
        static std::atomic<int> counter{0};
        path_ = fs::temp_directory_path() /
                ("quorvik-tools-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    std::string write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ / name, std::ios::binary) << bytes;
        return (path_ / name).string();
    }

  private:
    fs::path path_;
};

inline std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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
