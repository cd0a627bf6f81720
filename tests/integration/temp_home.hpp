#pragma once
// A temporary home folder for one test, with the environment that points the
// test host at it (HOME, and XDG_CONFIG_HOME so the runner's own user-dirs
// file is never read).

#include "peers/http_server.hpp"
#include "peers/processes.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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
