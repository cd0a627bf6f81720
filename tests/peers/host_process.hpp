#pragma once
// Runs quorvik-host (path in $QUORVIK_HOST) and talks its stdio protocol.

#include "support/json.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvik::test {

using namespace std::chrono_literals;

// The environment that preloads `library` (a test shim) into a host. A
// sanitized host wants its runtime loaded first, and the shim comes before it.
std::vector<std::pair<std::string, std::string>> preloading(const char* library);

class HostProcess {
  public:
    // With `read_logs` false the host's standard error is a pipe whose reader
    // is gone from the start.
    explicit HostProcess(std::vector<std::string> args = {},
                         std::vector<std::pair<std::string, std::string>> env = {},
                         bool read_logs = true);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // The waits' bounds only keep a hung host from hanging the run: on a
    // loaded two-core machine a sanitized host may take tens of seconds.
    // Sends a command and returns its id.
    int send(std::string_view cmd, const json& args = json::object(), bool bytes = false);
    void send_raw(std::string line);
    // The reply line for id: {"id", "ok"} or {"id", "err"}, plus "_raw" holding the
    // line exactly as written; nullopt on time-out.
    std::optional<json> wait_reply(int id, std::chrono::milliseconds timeout = 60s);
    // The same for any id, null included (the answer to an unreadable line).
    std::optional<json> wait_reply(const json& id, std::chrono::milliseconds timeout = 60s);
    // send + wait_reply; a time-out yields {"timeout": true}.
    json call(std::string_view cmd, const json& args = json::object(),
              std::chrono::milliseconds timeout = 60s);
    // Next message pushed on a channel (the parsed "message").
    std::optional<json> next_channel_message(std::uint32_t channel,
                                             std::chrono::milliseconds timeout = 60s);
    // The same, as the exact text the native side produced.
    std::optional<std::string> next_channel_raw(std::uint32_t channel,
                                                std::chrono::milliseconds timeout = 60s);
    std::size_t pending_channel_messages(std::uint32_t channel);
    // Log lines (standard error) seen so far.
    std::vector<std::string> log_lines();
    // Waits until a log line contains `needle`; returns that line.
    std::optional<std::string> wait_for_log(std::string_view needle,
                                            std::chrono::milliseconds timeout = 60s);
    // Closes standard input and waits for the exit code (-1 when it had to be
    // killed), then for what the host wrote before it ended to be read: the
    // replies and log lines are all there afterwards.
    int close_and_wait(std::chrono::milliseconds timeout = 60s);
    pid_t pid() const { return pid_; }

  private:
    void read_stdout();
    void read_stderr();

    pid_t pid_ = -1;
    int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
    int next_id_ = 1;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<json> replies_;
    std::vector<std::pair<std::uint32_t, std::string>> channel_messages_;
    std::vector<std::string> logs_;
    std::thread out_thread_, err_thread_;
    bool exited_ = false;
    int exit_code_ = -1;
    // Set by each reader when its pipe has ended.
    bool stdout_ended_ = false, stderr_ended_ = false;
};

// Ok value of a reply, or throws with the reply in the message.
json ok_of(const json& reply);
// Error text of a reply ("" when it succeeded).
std::string err_of(const json& reply);

}  // namespace quorvik::test
