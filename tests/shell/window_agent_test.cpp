// The page's own OpenClaw client in the real window under Xvfb, against the
// real gateway: the device proof signed by the window's WebCrypto, the Origin
// the window's WebSockets carry (which the gateway must find in its
// allowedOrigins), pairing approved with the openclaw command line, a chat.

#include "gui_session.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace quorvik::test {
namespace {

// The probe's lines come as "[Frontend] <text>"; the value after `key`.
std::string after(const std::string& line, const std::string& key) {
    auto at = line.find(key);
    return at == std::string::npos ? "" : line.substr(at + key.size());
}

TEST(WindowGateway, TheWindowsDeviceProofAndOriginAreAcceptedAfterPairing) {
    GuiSession session;
    const char* given = std::getenv("QUORVIK_SHELL_PROBE");
    const std::string probe_path = given ? given : QUORVIK_SHELL_PROBE_PATH;

    Program peers(std::vector<std::string>{"node", QUORVIK_GATEWAY_PEERS},
                  session.environment({std::string("OPENCLAW_PEER_DIR=") + OPENCLAW_PEER_DIR,
                                       std::string("FAKE_LLM_SCRIPT=") + FAKE_LLM_SCRIPT}));
    auto ready = peers.wait_for_line("PEERS_READY ", 240s);
    ASSERT_TRUE(ready) << "the gateway did not start";
    const std::string config = after(*ready, "PEERS_READY ");

    // The platform address the program hands the page carries the probe's peers.
    Program probe(probe_path,
                  session.environment({"QUORVIK_PROBE_PAGE=gateway", "QUORVIK_PROBE_POLICY=1",
                                       "QUORVIK_PLATFORM_URL=" + config}));
    auto done = probe.wait_for_line("[Frontend] probe done", 300s);
    auto lines = probe.lines();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    ASSERT_TRUE(done) << all;

    auto line_with = [&](const std::string& needle) -> std::string {
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) return l;
        return "";
    };
    EXPECT_EQ(after(line_with("[Frontend] page origin="), "page origin="), "quorvik://localhost");
    // WebKitGTK signs with its own WebCrypto: no library is loaded.
    EXPECT_NE(line_with("[Frontend] ed25519=webcrypto"), "") << all;

    // The Origin header of the window's WebSockets, as a server sees it.
    auto origin = peers.wait_for_line("ORIGIN=", 10s);
    ASSERT_TRUE(origin);
    EXPECT_EQ(*origin, "ORIGIN=quorvik://localhost");

    // A new device from an allowed Origin must be approved first...
    auto pairing = line_with("[Frontend] pairing NOT_PAIRED requestId=");
    ASSERT_NE(pairing, "") << all;
    EXPECT_NE(pairing.find("text=Device not yet paired."), std::string::npos) << pairing;
    const std::string device = after(line_with("[Frontend] device="), "device=");
    ASSERT_EQ(device.size(), 64u);
    auto approved = peers.wait_for_line("APPROVED ", 5s);
    ASSERT_TRUE(approved) << all;
    EXPECT_NE(approved->find("Approved " + device), std::string::npos) << *approved;

    // ...then the same key, signed by the window, is let in and chats.
    EXPECT_NE(line_with("[Frontend] gateway connected"), "") << all;
    EXPECT_NE(line_with("[Frontend] chat done: Hello from the fake LLM, in the window."), "")
        << all;
    EXPECT_NE(line_with("[Frontend] device kept=true"), "") << all;

    // The gateway runs in a process group of its own: the peers end it.
    kill(peers.pid(), SIGTERM);
    EXPECT_TRUE(peers.wait_exit(30s).has_value());
}

}  // namespace
}  // namespace quorvik::test
