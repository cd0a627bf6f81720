#pragma once
// A temporary home folder for one test, with the environment that points the
// test host at it (HOME, and XDG_CONFIG_HOME so the runner's own user-dirs
// file is never read).

#include "peers/host_process.hpp"
#include "peers/http_server.hpp"
#include "peers/processes.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvik::test {

namespace fs = std::filesystem;

class TempHome : public TempDir {
  public:
    TempHome()
        : TempDir(std::string("quorvik-home-") +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"HOME", str()}, {"XDG_CONFIG_HOME", (path() / ".config").string()}};
    }
};

// Starts the host with files that may not grow past `limit` bytes, standing
// in for a disk that fills up during a write. The limit is set on the running
// host, whose SIGXFSZ is at its default (HostProcess): a write past the limit
// would end a host that did not ignore it itself.
inline std::unique_ptr<HostProcess> host_with_file_limit(
    const TempHome& home, rlim_t limit,
    std::vector<std::pair<std::string, std::string>> more_env = {}) {
    auto env = home.env();
    for (auto& variable : more_env) env.push_back(std::move(variable));
    auto host = std::make_unique<HostProcess>(std::vector<std::string>{}, std::move(env));
    struct rlimit lowered {};
    EXPECT_EQ(::prlimit(host->pid(), RLIMIT_FSIZE, nullptr, &lowered), 0);
    lowered.rlim_cur = limit;
    EXPECT_EQ(::prlimit(host->pid(), RLIMIT_FSIZE, &lowered, nullptr), 0);
    return host;
}

// Names of the entries directly inside a folder.
inline std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.insert(e.path().filename().string());
    return names;
}

// Memory figures mean little under AddressSanitizer's quarantine.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMeasureMemory = false;
#else
inline constexpr bool kMeasureMemory = true;
#endif

// A port on 127.0.0.1 where nothing listens.
inline std::uint16_t closed_port() {
    std::uint16_t port;
    {
        HttpTestServer s([](const RecordedRequest&, HttpConnection&) {});
        port = s.port();
    }
    return port;
}

}  // namespace quorvik::test
