// The total time-outs of download_file and fetch_image_bytes, exercised with a
// short total against a real server that stalls.
#include "commands/timed_commands.hpp"
#include "peers/http_server.hpp"
#include "support/runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace quorvik::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

CommandOutcome run(boost::asio::awaitable<CommandOutcome> command) {
    std::promise<CommandOutcome> done;
    boost::asio::co_spawn(runtime().executor(), std::move(command),
                          [&](std::exception_ptr, CommandOutcome o) { done.set_value(o); });
    return done.get_future().get();
}

// Answers /headers-only with nothing at all, and /body with headers and a
// first few bytes, then stalls past any total used here.
HttpTestServer stalling_server() {
    return HttpTestServer([](const RecordedRequest& r, HttpConnection& c) {
        if (r.target == "/body")
            c.write_raw(
                "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100\r\n\r\nab");
        std::this_thread::sleep_for(2s);
    });
}

TEST(TimedCommands, FetchImageBytesStalls) {
    auto server = stalling_server();
    HopCheck check;
    check.trusted = server.base_url();  // as the platform's own server
    auto before_answer =
        run(commands::fetch_image_bytes_within(server.base_url() + "/none", 500ms, check));
    EXPECT_FALSE(before_answer.ok);
    EXPECT_EQ(before_answer.text.rfind("Fetch failed: ", 0), 0u) << before_answer.text;

    auto in_body =
        run(commands::fetch_image_bytes_within(server.base_url() + "/body", 500ms, check));
    EXPECT_FALSE(in_body.ok);
    EXPECT_FALSE(in_body.text.empty());
    EXPECT_NE(in_body.text.rfind("Fetch failed: ", 0), 0u) << in_body.text;
}

TEST(TimedCommands, DownloadFileStalls) {
    auto home = fs::temp_directory_path() / ("quorvik-timed-" + std::to_string(::getpid()));
    fs::create_directories(home / "Downloads");
    // The command finds the Downloads folder through HOME; restored at the end.
    std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const char* old_config = std::getenv("XDG_CONFIG_HOME");
    std::string saved_config = old_config ? old_config : "";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    {
        auto server = stalling_server();
        auto before_answer =
            run(commands::download_file_within(server.base_url() + "/none", "a.bin", 500ms));
        EXPECT_FALSE(before_answer.ok);
        EXPECT_EQ(before_answer.text.rfind("Download failed: ", 0), 0u) << before_answer.text;

        auto in_body =
            run(commands::download_file_within(server.base_url() + "/body", "a.bin", 500ms));
        EXPECT_FALSE(in_body.ok);
        EXPECT_EQ(in_body.text.rfind("Read failed: ", 0), 0u) << in_body.text;
        // Nothing is left behind, not even the partial file.
        EXPECT_TRUE(fs::is_empty(home / "Downloads"));
    }
    fs::remove_all(home);
    ::setenv("HOME", old_home.c_str(), 1);
    if (old_config) {
        ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace quorvik::test
