#include "app/process_control.hpp"

#include "updater/updater.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace quorvik {
namespace {

using namespace std::chrono_literals;

TEST(ProcessControl, ARestartStartsTheProgramToTakeOverThenEnds) {
    test::TempDir dir;
    const auto seen = dir.path() / "seen.txt";
    // Written whole, then renamed: the test never reads half a line.
    auto program = dir.write("program", "#!/bin/sh\necho \"$QUORVIK_TAKE_OVER $*\" > '" +
                                            seen.string() + ".part' && mv '" + seen.string() +
                                            ".part' '" + seen.string() + "'\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::optional<int> exit_code;
    ProcessControl control(program, {"--flag", "two words"}, [&](int code) { exit_code = code; });

    ASSERT_TRUE(control.restart());
    EXPECT_EQ(exit_code, 0);
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !std::filesystem::exists(seen) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(test::read_file(seen), "1 --flag two words\n")
        << "the restarted program was not told to take over";
}

TEST(ProcessControl, ARestartThatCannotStartEndsNothing) {
    test::TempDir dir;
    std::optional<int> exit_code;
    ProcessControl control(dir / "missing", {}, [&](int code) { exit_code = code; });
    auto restarted = control.restart();
    ASSERT_FALSE(restarted);
    EXPECT_NE(restarted.error().find("the program could not be started again"), std::string::npos)
        << restarted.error();
    EXPECT_FALSE(exit_code);
}

TEST(ProcessControl, ARestartThatCannotStartSaysNothingWentBackWhenNothingWasInstalled) {
    test::TempDir dir;
    // The program's own folder, as at every start, but no update installed.
    updater::UpdaterConfig config;
    config.program = updater::ProgramFolder{dir.path().string(), "quorvik-desktop"};
    auto updater = std::make_shared<updater::Updater>(config);
    std::optional<int> exit_code;
    ProcessControl control(
        dir / "missing", {}, [&](int code) { exit_code = code; }, updater);
    auto restarted = control.restart();
    ASSERT_FALSE(restarted);
    EXPECT_NE(restarted.error().find("the program could not be started again"), std::string::npos)
        << restarted.error();
    EXPECT_EQ(restarted.error().find("previous version"), std::string::npos) << restarted.error();
    EXPECT_FALSE(exit_code);
}

}  // namespace
}  // namespace quorvik
