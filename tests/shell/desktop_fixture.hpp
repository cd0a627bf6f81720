#pragma once
// The program in its real window under Xvfb, alone or against the fake
// platform server of the page's tests (node, with the page's modules).

#include "gui_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>

namespace quorvik::test {

// Where the build put the programs: QUORVIK_BUILD_DIR (set by ctest), or
// each path on its own for a hand-run.
inline std::string build_path(const char* name, const std::string& relative) {
    if (const char* v = std::getenv(name)) return v;
    if (const char* dir = std::getenv("QUORVIK_BUILD_DIR"))
        return std::string(dir) + "/" + relative;
    return "";
}

class DesktopProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        program_path = build_path("QUORVIK_DESKTOP", "quorvik-desktop");
        ASSERT_FALSE(program_path.empty()) << "set QUORVIK_BUILD_DIR or QUORVIK_DESKTOP";
    }

    GuiSession session;
    std::string program_path;
};

class DesktopWithPlatform : public DesktopProgram {
  protected:
    void SetUp() override {
        DesktopProgram::SetUp();
        fake =
            std::make_unique<Program>(std::vector<std::string>{"node", QUORVIK_FAKE_PLATFORM,
                                                               "--user", kPhone + ":" + kPassword},
                                      session.environment());
        auto line = fake->wait_for_line("FAKE_PLATFORM_PORT=", 30s);
        ASSERT_TRUE(line) << "the fake platform did not start";
        std::string port = line->substr(line->find('=') + 1);
        env = session.environment({"QUORVIK_PLATFORM_URL=ws://127.0.0.1:" + port + "/ws"});
        fake_control = "http://127.0.0.1:" + port + "/__fake/";
        artifacts = build_path("QUORVIK_ARTIFACTS", "artifacts");
        if (artifacts.empty()) artifacts = session.scratch();
    }

    // Quits through the tray menu, as a user would. The click's answer may be
    // lost when the program ends first: its exit is what counts.
    static void quit(TrayHost& tray, Program& program) {
        for (const auto& item : tray.wait_for_items(2)) {
            for (const auto& [id, label] : tray.menu_entries(item))
                if (label == "Quit") tray.click(item, "Quit");
        }
        ASSERT_EQ(program.wait_exit(30s), 0) << "the tray's Quit did not end the program";
        // The page's storage is written by the web engine's own processes,
        // which outlive the program by a moment: the next run (or a test that
        // changes the stored data) must come after them.
        ASSERT_TRUE(program.wait_group_gone(30s)) << "the program's helpers outlived it";
    }

    // Logs in from the keyboard as a user would, and waits for the login's own
    // connection (the one before it had no token). `past_greeting`: Enter then
    // takes the day's greeting on to the chat ("just chat" is its first choice).
    void log_in_from_keyboard(Program& program, XClient& x, XWindow window, bool past_greeting) {
        ASSERT_TRUE(program.wait_for_line("[Frontend] first screen: login"));
        x.type(window, kPhone + "\t" + kPassword + "\n");
        ASSERT_TRUE(program.wait_for_line("[Frontend] screen: main"));
        if (past_greeting) x.type(window, "\n");
        ASSERT_TRUE(
            program.wait_for_line_after("hasToken=true", "[Frontend] connect_server resolved"))
            << "the page did not connect with the login";
    }

    // Posts `body` to one of the fake's control routes: "script", "users", "push".
    void tell_fake(const std::string& route, const nlohmann::json& body) {
        Program curl(std::vector<std::string>{"curl", "-sS", "--fail", "--max-time", "30", "-H",
                                              "Content-Type: application/json", "--data-binary",
                                              body.dump(), fake_control + route},
                     session.environment());
        ASSERT_EQ(curl.wait_exit(60s), 0) << "curl " << route << " " << body.dump();
    }
    void tell_fake(const std::string& route, const std::string& json_text) {
        tell_fake(route, nlohmann::json::parse(json_text));
    }
    void tell_fake(const std::string& route, const char* json_text) {
        tell_fake(route, std::string(json_text));
    }

    const std::string kPhone = "13800138000";
    const std::string kPassword = "window-pass-1";
    std::unique_ptr<Program> fake;
    std::string fake_control;
    std::vector<std::string> env;
    std::filesystem::path artifacts;
};

// The product's page in the shell probe (the program's shell with a reporter
// in front of the page, QUORVIK_PROBE_PAGE=chat) against the fake platform.
class ProbeWithPlatform : public DesktopWithPlatform {
  protected:
    void SetUp() override {
        DesktopWithPlatform::SetUp();
        if (HasFatalFailure()) return;
        probe_path = build_path("QUORVIK_SHELL_PROBE", "tests/shell/quorvik-shell-probe");
        ASSERT_FALSE(probe_path.empty()) << "set QUORVIK_BUILD_DIR or QUORVIK_SHELL_PROBE";
    }

    // The page's storage, which a test fills before the probe starts.
    std::filesystem::path data() { return session.scratch() / "data" / "quorvik"; }

    Program start_probe() {
        auto e = env;
        e.push_back("QUORVIK_PROBE_PAGE=chat");
        e.push_back("QUORVIK_PROBE_POLICY=1");
        return Program(probe_path, e);
    }

    std::string probe_path;
};

}  // namespace quorvik::test
