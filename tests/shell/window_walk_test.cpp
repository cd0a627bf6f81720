// A walk through the whole program in its real window, as a user would take
// it: log in from the keyboard, chat with the platform, then with an OpenClaw
// gateway (the real one, the fake LLM behind it) and with the local Python
// agent (the pelmo stand-in), open the settings and log out. Each route is
// chosen by the stored settings between runs, as a settings change of an
// earlier run leaves them. What counts is what the peers received and what
// the page kept; each screen is kept as a picture.

#include "desktop_fixture.hpp"
#include "page_storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>

namespace quorvik::test {
namespace {

using nlohmann::json;

std::string after(const std::string& line, const std::string& key) {
    auto at = line.find(key);
    return at == std::string::npos ? "" : line.substr(at + key.size());
}

// What a program said so far, for a failure's message.
std::string said(Program& program, const std::string& name) {
    std::string all = "--- " + name + " ---\n";
    for (const auto& line : program.lines()) all += line + "\n";
    return all;
}

class DesktopWalk : public DesktopWithPlatform {
  protected:
    void SetUp() override {
        DesktopWithPlatform::SetUp();
        if (HasFatalFailure()) return;
        // The gateway takes a while to start: it does so while the walk begins.
        peers = std::make_unique<Program>(
            std::vector<std::string>{"node", QUORVIK_GATEWAY_PEERS, "--walk"},
            session.environment({std::string("OPENCLAW_PEER_DIR=") + OPENCLAW_PEER_DIR,
                                 std::string("FAKE_LLM_SCRIPT=") + FAKE_LLM_SCRIPT,
                                 std::string("PELMO_WHEEL_DIR=") + PELMO_WHEEL_DIR}));
        data = session.scratch() / "data" / "quorvik";
    }

    void TearDown() override {
        // The peers end the gateway and the agent (their own process groups).
        if (peers && peers->running()) {
            kill(peers->pid(), SIGTERM);
            peers->wait_exit(30s);
        }
    }

    // The program's stored settings of this user, changed by `fields`.
    void store_settings(const std::string& user_id, const json& fields) {
        const std::string key = "quorvik-settings-" + user_id;
        json record = {{"state", json::object()}, {"version", 11}};
        if (auto stored = read_page_item(data, key)) record = json::parse(*stored);
        for (const auto& [name, value] : fields.items()) record["state"][name] = value;
        ASSERT_TRUE(write_page_item(data, key, record.dump()));
    }

    // The user's stored conversations: mode -> the messages' role and text.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> stored_chats() {
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> chats;
        auto list = read_page_item(data, "quorvik-conversations");
        if (!list) return chats;
        for (const auto& conversation : json::parse(*list)) {
            auto& messages = chats[conversation.value("mode", "")];
            auto stored = read_page_item(data, "quorvik-messages-" + conversation.value("id", ""));
            if (!stored) continue;
            for (const auto& m : json::parse(*stored))
                messages.emplace_back(m.value("role", ""), m.value("content", ""));
        }
        return chats;
    }

    // Waits until the page has kept `messages` for the chats of `mode`: the
    // web engine writes the storage on its own time, read here while the
    // program runs. A quit before then could end a reply on its way.
    bool kept_chat(const std::string& mode,
                   const std::vector<std::pair<std::string, std::string>>& messages) {
        return wait_until([&] { return stored_chats()[mode] == messages; }, 60s);
    }

    // What the page keeps, for a failure's message: the user's settings and
    // the names of all it stores.
    std::string kept(const std::string& user_id) {
        std::string all = "--- stored ---\n";
        all += read_page_item(data, "quorvik-settings-" + user_id).value_or("(no settings)") + "\n";
        for (const auto& key : page_item_keys(data)) all += key + "\n";
        return all;
    }

    XWindow main_window(XClient& x) {
        XWindow window = x.find_window("ZALTO Desktop");
        EXPECT_NE(window, 0u);
        return window;
    }

    // Waits for the page's connected mark (the status dots' green). It comes
    // with the update that enables the chat's input and hands it the
    // keyboard; a peer's line that the page reached it comes before the page
    // has taken the answer in, and keys typed meanwhile reach a disabled input.
    bool wait_connected_mark(XClient& x, XWindow window, std::chrono::seconds timeout) {
        const auto near = [](unsigned char v, int want) { return std::abs(v - want) <= 3; };
        return wait_until(
            [&] {
                const auto rgb = x.pixels(window);
                for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
                    if (near(rgb[i], 0x4c) && near(rgb[i + 1], 0xaf) && near(rgb[i + 2], 0x50))
                        return true;
                return false;
            },
            timeout);
    }

    // The picture of a drawn page, once it holds still.
    void picture(XClient& x, XWindow window, const std::string& name) {
        int colours = x.rendered_screenshot(window, artifacts / name);
        EXPECT_GT(colours, 8) << "see " << (artifacts / name);
    }

    std::unique_ptr<Program> peers;
    std::filesystem::path data;
};

TEST_F(DesktopWalk, LogsInChatsOnEachRouteOpensTheSettingsAndLogsOut) {
    TrayHost tray(session.bus_address());
    const std::string to_platform = "walk: to the platform";
    const std::string to_gateway = "walk: to the gateway";
    const std::string to_agent = "walk: to the local agent";
    const std::string gateway_reply = "Hello from the gateway's model.";
    const std::string agent_reply = "Hello from pelmo. You said: " + to_agent;

    // --- log in, and the platform's chat (the server route) ---
    {
        Program program(program_path, env);
        ASSERT_TRUE(program.wait_for_line("[Frontend] first screen: login"));
        XClient x(session.display());
        XWindow window = main_window(x);
        ASSERT_NE(window, 0u);
        picture(x, window, "walk-1-login.png");

        x.type(window, kPhone + "\t" + kPassword + "\n");
        ASSERT_TRUE(fake->wait_for_line(R"([fake] POST /auth/login {"phone":")" + kPhone))
            << "the fake platform never saw the login";
        ASSERT_TRUE(program.wait_for_line("[Frontend] screen: main"));
        // The day's greeting: Enter takes "just chat".
        x.type(window, "\n");
        ASSERT_TRUE(
            program.wait_for_line_after("hasToken=true", "[Frontend] connect_server resolved"))
            << "the page did not connect with the login";
        EXPECT_TRUE(
            fake->wait_for_line(R"([fake] ws connect {"mode":"builtin","withToken":true})"));
        x.type(window, to_platform + "\n");
        ASSERT_TRUE(fake->wait_for_line(R"([fake] ws chat.send {"content":")" + to_platform +
                                        R"(","history":[]})"))
            << "the message never reached the platform";
        EXPECT_TRUE(
            kept_chat("builtin", {{"user", to_platform}, {"assistant", "echo: " + to_platform}}))
            << "the page never kept the platform's reply\n"
            << kept("");
        picture(x, window, "walk-2-platform-chat.png");
        quit(tray, program);
    }
    auto auth = read_page_item(data, "quorvik-auth");
    ASSERT_TRUE(auth) << "no login stored";
    const std::string user_id = json::parse(*auth)["state"].value("userId", "");
    ASSERT_FALSE(user_id.empty()) << *auth;

    // --- the OpenClaw gateway (the gateway route) ---
    auto ready = peers->wait_for_line("PEERS_READY ", 240s);
    ASSERT_TRUE(ready) << "the gateway did not start";
    const json config = json::parse(after(*ready, "PEERS_READY "));
    // A self-hosted gateway at its address; the pairing proxy in front of it
    // approves the window's device with the openclaw command line.
    store_settings(user_id, {{"mode", "openclaw"},
                             {"openclawSubMode", "selfhosted"},
                             {"selfhostedType", "remote"},
                             {"openclawUrl", config["proxy"]},
                             {"openclawToken", config["token"]}});
    {
        Program program(program_path, env);
        ASSERT_TRUE(program.wait_for_line("[Frontend] first screen: main"));
        XClient x(session.display());
        XWindow window = main_window(x);
        ASSERT_NE(window, 0u);
        // A new device must be approved first: the status bar says so meanwhile.
        // The page's attempts back off (longer on a loaded machine, where a
        // handshake may time out): the first refusal may take a while.
        if (!peers->wait_for_line("PAIRING ", 180s)) {
            picture(x, window, "walk-3-gateway-unreached.png");
            FAIL() << "the page never reached the gateway\n"
                   << said(*peers, "peers") << said(program, "program") << kept(user_id);
        }
        picture(x, window, "walk-3-gateway-pairing.png");
        auto approved = peers->wait_for_line("APPROVED ", 180s);
        ASSERT_TRUE(approved) << "the pairing was not approved\n" << said(*peers, "peers");
        // A refused device tries again only after half a minute.
        ASSERT_TRUE(peers->wait_for_line("GATEWAY_CONNECTED", 120s))
            << "the page did not come back after the approval\n"
            << said(*peers, "peers") << said(program, "program");
        ASSERT_TRUE(wait_connected_mark(x, window, 60s))
            << "the page never showed the gateway connected\n"
            << said(program, "program");

        x.type(window, to_gateway + "\n");
        // Once seen after 30 s on a loaded machine: what the page was doing says why.
        if (!peers->wait_for_line("GATEWAY_CHAT_SEND " + json(to_gateway).dump(), 90s)) {
            picture(x, window, "walk-3-gateway-not-sent.png");
            FAIL() << "the message never reached the gateway\n"
                   << said(*peers, "peers") << said(program, "program");
        }
        // The model's request for this chat (not one the gateway makes of its own before).
        auto turn = peers->wait_for_line_after("GATEWAY_CHAT_SEND ", "LLM_TURN ", 120s);
        ASSERT_TRUE(turn) << "the gateway never asked its model";
        EXPECT_NE(json::parse(after(*turn, "LLM_TURN ")).get<std::string>().find(to_gateway),
                  std::string::npos)
            << *turn;
        ASSERT_TRUE(peers->wait_for_line("GATEWAY_FINAL " + json(gateway_reply).dump(), 120s))
            << "the reply never came back";
        EXPECT_TRUE(kept_chat("openclaw", {{"user", to_gateway}, {"assistant", gateway_reply}}))
            << "the page never kept the gateway's reply\n"
            << kept(user_id);
        picture(x, window, "walk-4-gateway-chat.png");
        quit(tray, program);
    }

    // --- the local Python agent (the local-agent route) ---
    store_settings(
        user_id,
        {{"mode", "pelmo"}, {"pelmoSubMode", "selfhosted"}, {"pelmoUrl", config["pelmo"]}});
    {
        Program program(program_path, env);
        ASSERT_TRUE(program.wait_for_line("[Frontend] first screen: main"));
        XClient x(session.display());
        XWindow window = main_window(x);
        ASSERT_NE(window, 0u);
        ASSERT_TRUE(peers->wait_for_line(R"("GET /health HTTP/1.1" 200)", 30s))
            << "the page never checked the agent\n"
            << said(*peers, "peers") << said(program, "program");
        ASSERT_TRUE(wait_connected_mark(x, window, 60s))
            << "the page never showed the agent reachable\n"
            << said(program, "program");

        x.type(window, to_agent + "\n");
        ASSERT_TRUE(peers->wait_for_line(R"("POST /ag-ui HTTP/1.1" 200)", 30s))
            << "the message never reached the agent\n"
            << said(*peers, "peers");
        std::vector<json> runs;
        std::ifstream record(config["pelmoRecord"].get<std::string>());
        for (std::string line; std::getline(record, line);) {
            auto entry = json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "request" &&
                entry.value("method", "") == "POST" && entry.value("path", "") == "/ag-ui")
                runs.push_back(entry);
        }
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0]["headers"].value("origin", ""), "quorvik://localhost");
        EXPECT_EQ(runs[0]["body"].value("threadId", ""), "quorvik-pelmo-" + user_id);
        ASSERT_TRUE(runs[0]["body"]["messages"].is_array()) << runs[0].dump();
        EXPECT_EQ(runs[0]["body"]["messages"].back().value("content", ""), to_agent)
            << runs[0].dump();
        // The reply streams in after the request's answer began: kept before
        // the logout, which ends a reply on its way.
        EXPECT_TRUE(kept_chat("pelmo", {{"user", to_agent}, {"assistant", agent_reply}}))
            << "the page never kept the agent's reply\n"
            << kept(user_id);
        picture(x, window, "walk-5-agent-chat.png");

        // --- the settings: the last of the sidebar's footer buttons ---
        auto [width, height] = x.size(window);
        (void)width;
        x.click(window, 190, height - 62);
        ASSERT_TRUE(fake->wait_for_line("[fake] GET /api/user/settings/personalization"))
            << "the settings panel did not open";
        picture(x, window, "walk-6-settings.png");

        // --- log out: the panel's first control after its close button ---
        x.type(window, "\t ");
        ASSERT_TRUE(program.wait_for_line("[Frontend] screen: login")) << "the logout did not take";
        // Logged out, the page goes back to the platform, without a login.
        // This run was logged in until the logout, so a connect without the
        // token comes after it (and may come before the login screen's line:
        // that one waits for a paint, the connect for its own short delay).
        EXPECT_TRUE(program.wait_for_line("hasToken=false")) << "no connect without the login\n"
                                                             << said(program, "program");
        EXPECT_TRUE(
            fake->wait_for_line_after("[fake] GET /api/user/settings/personalization",
                                      R"([fake] ws connect {"mode":"builtin","withToken":false})"));
        // Escape closes the settings over the login screen.
        x.type(window, "\x1b");
        picture(x, window, "walk-7-logged-out.png");
        quit(tray, program);
    }

    // Logged out for good, and every message of the walk kept, on its route.
    auth = read_page_item(data, "quorvik-auth");
    ASSERT_TRUE(auth);
    EXPECT_EQ(json::parse(*auth)["state"].value("isLoggedIn", true), false) << *auth;
    using Messages = std::vector<std::pair<std::string, std::string>>;
    auto chats = stored_chats();
    EXPECT_EQ(chats["builtin"],
              (Messages{{"user", to_platform}, {"assistant", "echo: " + to_platform}}));
    EXPECT_EQ(chats["openclaw"], (Messages{{"user", to_gateway}, {"assistant", gateway_reply}}));
    EXPECT_EQ(chats["pelmo"], (Messages{{"user", to_agent}, {"assistant", agent_reply}}));
    // The gateway's and the agent's chats never went through the platform.
    for (const auto& line : fake->lines()) {
        EXPECT_EQ(line.find(to_gateway), std::string::npos) << line;
        EXPECT_EQ(line.find(to_agent), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace quorvik::test
