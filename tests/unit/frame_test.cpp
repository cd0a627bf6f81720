/*
 * Tests the desktop frame's tray, window, context-thread, asset, URL-opener and command-table code
 * against in-memory fakes. FakeApp and FakeWindow record every show, hide, focus, exit and tray
 * registration, so each test drives a handler and then reads those fields. setup_hook must
 * register the tray before it returns state, and the tray spec it stores is what later tests call
 * on_menu on. The asset tests compress their own fixtures with Brotli so serve_asset and
 * build_app_context see the same encoding as embedded assets.
 */
#include "app/frame.hpp"
#include "app/app_commands.hpp"
#include "config/app_context.hpp"
#include "config/assets.hpp"
#include "ipc/router.hpp"
#include "support/runtime.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace quorvik {
namespace {

struct FakeWindow : WindowHandle {
    // Counts focus calls so tests can tell that showing a window also focused it exactly once.
    bool visible = true;
    int focused = 0;
    void show() override { visible = true; }
    void hide() override { visible = false; }
    void set_focus() override { ++focused; }
};

struct FakeApp : AppHandle {
    FakeWindow main;
    bool has_window = true;
    bool tray_ok = true;
    std::optional<int> exit_code;
    std::optional<TrayIconSpec> tray;
    // Returns the window only for the label "main" and only while has_window is set, so tests can
    // make every window lookup come back null.
    WindowHandle* window(std::string_view label) override {
        return has_window && label == "main" ? &main : nullptr;
    }
    void exit(int code) override { exit_code = code; }
    // Stores the spec unless tray_ok is false, letting tests invoke tray->on_menu later as the
    // platform would.
    bool add_tray_icon(TrayIconSpec spec) override {
        if (!tray_ok) return false;
        tray = std::move(spec);
        return true;
    }
};

TEST(Frame, SetupHookBuildsTrayThenState) {
    FakeApp app;
    auto state = setup_hook(app);
    // State is returned only after the tray was added. The menu must hold exactly show, hide and
    // quit in that order, and the client starts disconnected.
    ASSERT_TRUE(state);
    ASSERT_TRUE(app.tray);
    EXPECT_EQ(app.tray->tooltip, "ZALTO Desktop");
    ASSERT_EQ(app.tray->menu.size(), 3u);
    EXPECT_EQ(app.tray->menu[0].id, "show");
    EXPECT_EQ(app.tray->menu[0].text, "Show Window");
    EXPECT_EQ(app.tray->menu[1].id, "hide");
    EXPECT_EQ(app.tray->menu[1].text, "Hide Window");
    EXPECT_EQ(app.tray->menu[2].id, "quit");
    EXPECT_EQ(app.tray->menu[2].text, "Quit");
    EXPECT_FALSE(state->client->value.connected);
}

TEST(Frame, NoStateWhenTrayFails) {
    FakeApp app;
    app.tray_ok = false;
    // A failing add_tray_icon leaves setup_hook returning null instead of state.
    EXPECT_EQ(setup_hook(app), nullptr);
}

TEST(Frame, TrayMenu) {
    FakeApp app;
    auto state = setup_hook(app);
    app.tray->on_menu("hide");
    EXPECT_FALSE(app.main.visible);
    app.tray->on_menu("hide");  // hiding a hidden window changes nothing
    EXPECT_FALSE(app.main.visible);
    // Showing makes the window visible and focuses it once, so focused reaches 1.
    app.tray->on_menu("show");
    EXPECT_TRUE(app.main.visible);
    EXPECT_EQ(app.main.focused, 1);
    // An unknown menu id changes nothing and does not exit.
    app.tray->on_menu("other");
    EXPECT_FALSE(app.exit_code);
    app.tray->on_menu("quit");
    // Quit exits with code 0.
    EXPECT_EQ(app.exit_code, 0);
}

TEST(Frame, TrayClickOnlyLeftRelease) {
    using K = TrayEvent::Kind;
    using B = TrayEvent::Button;
    using S = TrayEvent::State;
    struct Case {
        TrayEvent e;
        bool shows;
    };
    // Only a released left click shows the window. Each row uses a fresh app with the window
    // hidden, so visible is true only if the handler showed it, and focus must follow show
    // exactly.
    const Case cases[] = {
        {{K::Click, B::Left, S::Released}, true},
        {{K::Click, B::Left, S::Pressed}, false},
        {{K::Click, B::Right, S::Released}, false},
        {{K::Click, B::Middle, S::Released}, false},
        {{K::DoubleClick, B::Left, S::Released}, false},
        {{K::Enter, B::Left, S::Released}, false},
        {{K::Move, B::Left, S::Released}, false},
        {{K::Leave, B::Left, S::Released}, false},
    };
    for (const auto& c : cases) {
        FakeApp app;
        app.main.visible = false;
        on_tray_icon_click(app, c.e);
        EXPECT_EQ(app.main.visible, c.shows);
        EXPECT_EQ(app.main.focused, c.shows ? 1 : 0);
    }
}

TEST(Frame, MissingWindowIsIgnored) {
    FakeApp app;
    app.has_window = false;
    on_tray_menu_event(app, "show");
    on_tray_menu_event(app, "hide");
    // A default-constructed event also must not reach a window.
    on_tray_icon_click(app, {});
    on_relaunch(app);
    // Reached only if none of the handlers used the null window.
    SUCCEED();
}

TEST(Frame, RelaunchShowsAndFocusesTheHiddenWindow) {
    FakeApp app;
    auto state = setup_hook(app);
    app.tray->on_menu("hide");
    on_relaunch(app);
    EXPECT_TRUE(app.main.visible);
    EXPECT_EQ(app.main.focused, 1);
    EXPECT_FALSE(app.exit_code);
}

TEST(Frame, CloseRequestHides) {
    FakeWindow w;
    // With a true argument the window is hidden and true returned. With false it stays visible and
    // false is returned.
    EXPECT_TRUE(hide_on_close(w, true));
    EXPECT_FALSE(w.visible);
    FakeWindow other;
    EXPECT_FALSE(hide_on_close(other, false));
    EXPECT_TRUE(other.visible);
}

TEST(Frame, ContextThreadHasItsStackAndReturnsTheValue) {
    int value = run_on_context_thread<int>([] {
        // volatile keeps the compiler from removing the 6 MiB array. Writing both ends touches its
        // full span: 1 + 2 gives 3.
        volatile char big[6 * 1024 * 1024];  // fits only in the 8 MiB stack
        big[0] = 1;
        big[sizeof big - 1] = 2;
        return big[0] + big[sizeof big - 1];
    });
    EXPECT_EQ(value, 3);
}

TEST(FrameDeathTest, FailedContextBuildExits101) {
    // EXPECT_EXIT runs this in a child process. A builder that throws must end the process with
    // code 101 and the given message.
    EXPECT_EXIT(run_on_context_thread<int>([]() -> int { throw std::runtime_error("boom"); }),
                testing::ExitedWithCode(101), "generated context panicked during creation");
}

std::string brotli(const std::string& s) {
    // Sized to the encoder's bound plus 16. n carries the capacity in and the written length out,
    // then the string is cut to that length.
    std::string out(BrotliEncoderMaxCompressedSize(s.size()) + 16, '\0');
    size_t n = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, s.size(),
                          reinterpret_cast<const uint8_t*>(s.data()), &n,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

TEST(Assets, ServesDecompressedWithContentTypeAnd404) {
    std::string html = "<!doctype html><title>x</title>", js = "console.log(1)";
    std::string bh = brotli(html), bj = brotli(js);
    const EmbeddedAsset table[] = {
        {"/index.html", reinterpret_cast<const unsigned char*>(bh.data()), bh.size()},
        {"/assets/index.js", reinterpret_cast<const unsigned char*>(bj.data()), bj.size()},
    };
    // "/" serves /index.html.
    auto index = serve_asset(table, "/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->body, html);
    EXPECT_EQ(index->content_type, "text/html");
    // The query is dropped before lookup.
    auto script = serve_asset(table, "/assets/index.js?v=1");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->body, js);
    EXPECT_EQ(script->content_type, "text/javascript");
    EXPECT_FALSE(serve_asset(table, "/missing.js"));
    // A path with ".." is refused even though the path it names exists.
    EXPECT_FALSE(serve_asset(table, "/assets/../index.html"));
    const std::map<std::string, std::string> types = {
        {"/a.css", "text/css"},     {"/avatar/idle.jpg", "image/jpeg"},
        {"/i.PNG", "image/png"},    {"/x.svg", "image/svg+xml"},
        {"/f.woff2", "font/woff2"}, {"/noext", "application/octet-stream"}};
    // The type follows the extension regardless of case (.PNG gives image/png). No extension gives
    // application/octet-stream.
    for (const auto& [p, t] : types) EXPECT_EQ(content_type_for_path(p), t) << p;
}

TEST(Assets, ContextNeedsAnIndex) {
    std::string b = brotli("x");
    const EmbeddedAsset page[] = {
        {"/assets/index.js", reinterpret_cast<const unsigned char*>(b.data()), b.size()}};
    const EmbeddedAsset icons[] = {
        {"/icons/icon.png", reinterpret_cast<const unsigned char*>(b.data()), b.size()}};
    // A page table without /index.html makes build_app_context throw.
    EXPECT_THROW(build_app_context(page, icons), std::runtime_error);
    const EmbeddedAsset good[] = {
        {"/index.html", reinterpret_cast<const unsigned char*>(b.data()), b.size()}};
    auto ctx = build_app_context(good, icons);
    EXPECT_EQ(ctx.window.title, "ZALTO Desktop");
    EXPECT_EQ(ctx.window.width, 1200);
    EXPECT_EQ(ctx.window.height, 800);
    // The tray icon path has no leading slash, unlike the table keys.
    EXPECT_EQ(ctx.tray.icon, "icons/icon.png");
}

TEST(OpenUrl, OpenerRule) {
    struct Case {
        std::string url;
        bool ok;
    };
    // The rows fix the rule by example. The scheme must be lower case, and text that only contains
    // a URL after other words is refused. A space after the host is accepted, while a newline is
    // not.
    const Case cases[] = {
        {"https://example.com", true},
        {"http://a.b", true},
        {"https://ab", true},
        {"https://a", false},  // \w+ then at least one more character
        {"mailto:someone@example.com", true},
        {"tel:+123", false},  // "+" is not a word character
        {"tel:0123", true},
        {"https://例子.cn", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.com", false},
        {"https:// x", false},
        {"https://-x", false},
        {"https://a\nb", false},
        {"https://a b", true},
        {"calc.exe & https://x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.ok) << c.url;
}

TEST(Dispatch, KnowsExactlyTheFortyFiveNames) {
    const char* names[] = {"open_url",
                           "http_fetch",
                           "stop_agent",
                           "list_agents",
                           "frontend_log",
                           "launch_agent",
                           "send_message",
                           "toggle_skill",
                           "download_file",
                           "install_pelmo",
                           "install_skill",
                           "connect_server",
                           "get_agent_logs",
                           "stop_generation",
                           "stop_mcp_bridge",
                           "uninstall_skill",
                           "install_openclaw",
                           "save_url_to_file",
                           "set_skill_config",
                           "start_mcp_bridge",
                           "stop_local_pelmo",
                           "upgrade_openclaw",
                           "clawhub_uninstall",
                           "disconnect_server",
                           "fetch_image_bytes",
                           "start_local_pelmo",
                           "upload_local_file",
                           "import_skill_local",
                           "request_skill_list",
                           "save_skill_md_local",
                           "send_vault_password",
                           "stop_local_openclaw",
                           "request_skill_config",
                           "start_local_openclaw",
                           "get_connection_status",
                           "pick_and_upload_files",
                           "request_skill_library",
                           "get_local_pelmo_status",
                           "install_python_for_pelmo",
                           "check_pelmo_prerequisites",
                           "get_local_openclaw_status",
                           "check_local_pelmo_installed",
                           "check_openclaw_prerequisites",
                           "update_local_openclaw_config",
                           "check_local_openclaw_installed"};
    // Counting the list itself makes a dropped or doubled name in it fail too.
    EXPECT_EQ(std::size(names), 45u);
    ipc::Router router(runtime().executor());
    add_all_commands(router);
    auto is_command_name = [&](const std::string& name) { return router.has_command(name); };
    for (const char* n : names) {
        EXPECT_TRUE(is_command_name(n)) << n;
        std::string upper = n;
        // With the first letter upper-cased or a space appended, a name must not match, so lookup
        // is exact.
        upper[0] = static_cast<char>(std::toupper(upper[0]));
        EXPECT_FALSE(is_command_name(upper)) << upper;
        EXPECT_FALSE(is_command_name(std::string(n) + " ")) << n;
    }
    // The message quotes the unknown name as it was given.
    EXPECT_EQ(ipc::command_not_found("Open_url"), "Command Open_url not found");
}

}  // namespace
}  // namespace quorvik
