// Self-update through the test host: a release feed and its artifact served
// on 127.0.0.1, signatures made by the real `minisign`, the program folder an
// update replaces, and a real restart into the new program.

#include "peers/host_process.hpp"
#include "peers/http_server.hpp"
#include "peers/minisign_tool.hpp"
#include "support/base64.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace quorvik::test {
namespace {

namespace fs = std::filesystem;

// The installed program: a folder with VERSION 3.0.10 and the program, which
// the host (running from the build folder) treats as its own. The release's
// program is a script that starts the test host again, so a restart is a
// real new process running the new folder's executable.
struct UpdateSetup {
    // `dir` is declared first because members initialise in declaration order, and `key`,
    // `program` and `artifact` are all built from it.
    TempDir dir{"quorvik-update"};
    MinisignKey key{dir};
    // The parent folder "apps" is what `expect_untouched` scans, so after a refused update only
    // "quorvik-desktop" may stand there.
    std::string program = dir / "apps/quorvik-desktop";
    std::string artifact = dir / "update.tar.gz";
    std::string signature;
    std::string feed;
    // Starts as the packed artifact's bytes. Spoilers change this copy only, so the server hands
    // out bytes that differ from the signed file on disk.
    std::string served;  // what the artifact's address answers
    // The handler captures `this`, so an UpdateSetup must stay at its address while the server
    // runs.
    std::unique_ptr<HttpTestServer> server;

    // `extra` is pasted straight before "tar", so it must end in "&& ", as in "rm quorvik-host &&
    // ", which packs a release with no program.
    explicit UpdateSetup(const std::string& version = "3.1.0", const std::string& extra = "") {
        fs::create_directories(program);
        write_file(program + "/VERSION", "3.0.10\n");
        write_file(program + "/quorvik-host", "old program\n");
        fs::create_directories(dir / "new");
        write_file(dir / "new/VERSION", version + "\n");
        write_file(dir / "new/NEW", "yes");
        // The release's program is a shell script that execs the test host named by QUORVIK_HOST
        // with the same arguments, so restarting into the new folder starts a real host.
        write_file(dir / "new/quorvik-host",
                   "#!/bin/sh\nexec " + shell_quote(std::getenv("QUORVIK_HOST")) + " \"$@\"\n");
        ::chmod((dir / "new/quorvik-host").c_str(), 0755);
        // Packing "." from inside "new" gives paths relative to the folder's root.
        run_tool("cd " + shell_quote(dir / "new") + " && " + extra + "tar -czf " +
                 shell_quote(artifact) + " .");
        // The tampered-comment case rewrites "timestamp:1" inside this signature, so that text
        // must stay in the trusted comment.
        signature = key.sign(artifact, "timestamp:1 file:update.tar.gz");
        served = read_file(artifact);
        server =
            std::make_unique<HttpTestServer>([this](const RecordedRequest& r, HttpConnection& c) {
                // `rfind` at position 0 is a prefix test, so the feed answers whatever query the
                // host's endpoint template produces.
                if (r.target.rfind("/feed", 0) == 0)
                    c.respond(200, feed, {{"Content-Type", "application/json"}});
                else if (r.target == "/update.tar.gz")
                    c.respond(200, served, {{"Content-Type", "application/gzip"}});
                else
                    c.respond(404, "no");
            });
        // This must run after the server exists, because `set_feed` puts `server->base_url()` into
        // the artifact's URL.
        set_feed(version, signature);
    }
    void set_feed(const std::string& version, const std::string& sig) {
        // Rebuilding `feed` changes only what later requests get. The signature goes into the feed
        // base64-encoded.
        json f = {
            {"version", version},
            {"notes", "n"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", server->base_url() + "/update.tar.gz"}, {"signature", base64(sig)}}}}}};
        feed = f.dump();
    }
    std::unique_ptr<HostProcess> host() {
        // Each call starts a separate host process. The host fills the placeholders: the first
        // test expects target=linux, arch=x86_64 and current_version=3.0.10.
        return std::make_unique<HostProcess>(std::vector<std::string>{
            "--update-endpoint",
            server->base_url() +
                "/feed?target={{target}}&arch={{arch}}&current_version={{current_version}}",
            "--update-pubkey", key.public_file(), "--program-dir", program});
    }
    // The installed folder as it was, and nothing left beside it.
    void expect_untouched() {
        EXPECT_EQ(read_file(program + "/VERSION"), "3.0.10\n");
        EXPECT_FALSE(fs::exists(program + "/NEW"));
        // Any staging or backup folder left beside the program folder fails this loop.
        for (const auto& e : fs::directory_iterator(fs::path(program).parent_path()))
            EXPECT_EQ(e.path().filename(), "quorvik-desktop") << e.path();
    }
};

json check(HostProcess& host) {
    // The answer holds "ok", with the release or null when there is none, or "err" with text.
    return host.call("plugin:updater|check");
}

json download_and_install(HostProcess& host, const json& release) {
    // Download events arrive on channel 1, "rid" is the release handle from `check`'s answer, and
    // the call may take up to 60 s.
    return host.call(
        "plugin:updater|download_and_install",
        {{"onEvent", "__CHANNEL__:1"}, {"rid", release["ok"]["rid"]}, {"options", json::object()}},
        60s);
}

TEST(Updater, AGoodReleaseInstallsAndTheRestartRunsTheNewProgram) {
    UpdateSetup setup;
    auto host = setup.host();
    auto release = check(*host);
    ASSERT_TRUE(release.contains("ok")) << release.dump();
    EXPECT_EQ(release["ok"]["version"], "3.1.0");
    EXPECT_EQ(release["ok"]["currentVersion"], "3.0.10");
    // The first recorded request is the feed check, with every placeholder filled.
    EXPECT_EQ(setup.server->requests().front().target,
              "/feed?target=linux&arch=x86_64&current_version=3.0.10");

    auto installed = download_and_install(*host, release);
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    auto started = host->next_channel_message(1);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["event"], "Started");
    EXPECT_EQ((*started)["data"]["contentLength"], setup.served.size());
    // The "chunkLength" values of all Progress events must add up to the served size. Any event
    // other than Progress or Finished fails the test.
    std::uint64_t total = 0;
    for (;;) {
        auto event = host->next_channel_message(1);
        ASSERT_TRUE(event);
        if ((*event)["event"] == "Finished") break;
        ASSERT_EQ((*event)["event"], "Progress");
        total += (*event)["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(total, setup.served.size());
    EXPECT_EQ(read_file(setup.program + "/VERSION"), "3.1.0\n");
    EXPECT_EQ(read_file(setup.program + "/NEW"), "yes");

    pid_t old_pid = host->pid();
    host->send("plugin:process|restart");
    // Once the new program has started it removes the previous folder.
    ASSERT_TRUE(host->wait_for_log("removed the previous program folder", 30s));
    // Each host start logs "[Host] pid N". The marker is 11 characters, so the substring after it
    // is the pid. The old and new process write to the same log, giving two lines.
    std::vector<std::string> pids;
    for (const auto& l : host->log_lines())
        if (auto at = l.find("[Host] pid "); at != std::string::npos)
            pids.push_back(l.substr(at + 11));
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(pids[0], std::to_string(old_pid));
    EXPECT_NE(pids[1], pids[0]);
    // The new program answers on the same streams.
    auto answer = host->call("frontend_log", {{"msg", "after the restart"}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    host->close_and_wait();
}

// The dialog was left between the installation and the restart (a logout, or
// a restart that failed): asking for the same release again goes on to the
// restart without fetching it again; another release waits for the restart.
TEST(Updater, AReleaseInstalledAndWaitingForTheRestartIsNotFetchedAgain) {
    UpdateSetup setup;
    auto host = setup.host();
    auto first = download_and_install(*host, check(*host));
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    // Counts artifact downloads by scanning every request the server has recorded so far.
    auto artifact_requests = [&] {
        std::size_t n = 0;
        for (const auto& r : setup.server->requests()) n += r.target == "/update.tar.gz";
        return n;
    };
    ASSERT_EQ(artifact_requests(), 1u);

    auto again = check(*host);
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"]["version"], "3.1.0");
    auto second = download_and_install(*host, again);
    EXPECT_TRUE(second.contains("ok")) << second.dump();
    EXPECT_EQ(artifact_requests(), 1u);
    EXPECT_EQ(read_file(setup.program + "/VERSION"), "3.1.0\n");

    // A newer version is announced but signed as before. The install is refused with "restart to
    // use it", and the installed 3.1.0 stays.
    setup.set_feed("3.2.0", setup.signature);
    auto other = download_and_install(*host, check(*host));
    ASSERT_TRUE(other.contains("err")) << other.dump();
    EXPECT_NE(other["err"].get<std::string>().find("restart to use it"), std::string::npos)
        << other.dump();
    EXPECT_EQ(read_file(setup.program + "/VERSION"), "3.1.0\n");
    host->close_and_wait();
}

// Without an atomic exchange the swap is three renames; when the last one
// fails, the installed program is back in its folder, whole.
TEST(Updater, ASwapThatFailsHalfwayLeavesTheProgramInPlace) {
    UpdateSetup setup;
    // This host is built directly, with only the target placeholder and an environment from
    // `preloading()` that loads the library named by QUORVIK_NO_RENAME_EXCHANGE_PRELOAD.
    HostProcess host({"--update-endpoint", setup.server->base_url() + "/feed?target={{target}}",
                      "--update-pubkey", setup.key.public_file(), "--program-dir", setup.program},
                     preloading(QUORVIK_NO_RENAME_EXCHANGE_PRELOAD));
    auto result = download_and_install(host, check(host));
    ASSERT_TRUE(result.contains("err")) << result.dump();
    EXPECT_NE(result["err"].get<std::string>().find("cannot put the update in place"),
              std::string::npos)
        << result.dump();
    setup.expect_untouched();
    // The old program's own file must hold its original bytes, not just its VERSION.
    EXPECT_EQ(read_file(setup.program + "/quorvik-host"), "old program\n");
    host.close_and_wait();
}

// A release that is refused: its error, and the program folder untouched.
struct BadRelease {
    // `name` is what `PrintTo` shows for the case in test output.
    const char* name;
    std::string extra;                        // shell commands in the release folder before packing
    std::function<void(UpdateSetup&)> spoil;  // what goes wrong after packing, if anything
    // `error` is a part that the install's "err" text must contain.
    const char* error;
};

// Without this, gtest would print each case's parameter as raw bytes.
void PrintTo(const BadRelease& c, std::ostream* out) {
    *out << c.name;
}

// Each case changes the release either before packing through `extra` or after packing through
// `spoil`, where nullptr means nothing is done afterwards. The sparse 600M file keeps the archive
// small while its unpacked size passes the 512 MiB bound.
const BadRelease kBadReleases[] = {
    {"signed by another key", "",
     [](UpdateSetup& s) {
         // A second key in the same folder signs the same artifact validly, but the host was given
         // only the first key's public file.
         MinisignKey other(s.dir, "other");
         s.set_feed("3.1.0", other.sign(s.artifact));
     },
     "signature refused: it was made with key"},
    {"a tampered artifact", "", [](UpdateSetup& s) { s.served[s.served.size() / 2] ^= 1; },
     "the file does not match its signature"},
    {"a truncated download", "", [](UpdateSetup& s) { s.served.resize(s.served.size() / 2); },
     "the file does not match its signature"},
    {"a tampered trusted comment", "",
     [](UpdateSetup& s) {
         auto sig = s.signature;
         auto at = sig.find("timestamp:1");
         // 11 is the length of "timestamp:1", and the replacement has the same length, so only the
         // trusted comment changes.
         sig.replace(at, 11, "timestamp:2");
         s.set_feed("3.1.0", sig);
     },
     "the trusted comment does not match its signature"},
    {"a legacy signature", "",
     [](UpdateSetup& s) { s.set_feed("3.1.0", s.key.sign(s.artifact, "legacy", true)); },
     "legacy (not pre-hashed)"},
    {"a signature that is not base64", "",
     [](UpdateSetup& s) {
         auto f = json::parse(s.feed);
         // Only "signature" is expected in the error, so the exact wording for text that is not
         // base64 is left open.
         f["platforms"]["linux-x86_64"]["signature"] = "%%%";
         s.feed = f.dump();
     },
     "signature"},
    {"a missing artifact", "",
     [](UpdateSetup& s) {
         auto f = json::parse(s.feed);
         // The server answers 404 for any target other than the feed and "/update.tar.gz".
         f["platforms"]["linux-x86_64"]["url"] = s.server->base_url() + "/gone.tar.gz";
         s.feed = f.dump();
     },
     "answered 404"},
    // Artifacts that are no program folder.
    {"a link pointing out", "ln -s /etc escape && ", nullptr, "pointing out of it"},
    {"a different version inside", "echo 3.2.0 > VERSION && ", nullptr, "not the announced 3.1.0"},
    {"no program", "rm quorvik-host && ", nullptr, "holds no program named quorvik-host"},
    {"a link out through another link", "mkdir a && ln -s .. a/b && ln -s a/b/.. c && ", nullptr,
     "pointing out of it: c -> a/b/.."},
    {"more than an update may unpack to", "truncate -s 600M pad && export TAR_OPTIONS=--sparse && ",
     nullptr, "more than 512 MiB"},
    {"a VERSION past its bound", "head -c 1000 /dev/zero | tr '\\0' ' ' >> VERSION && ", nullptr,
     "cannot read VERSION: larger than 256 bytes"},
};

// The class has no members and only carries the BadRelease parameter.
class Refused : public ::testing::TestWithParam<BadRelease> {};

TEST_P(Refused, EveryBadReleaseIsRefusedAndTheProgramIsUntouched) {
    const auto& c = GetParam();
    UpdateSetup setup("3.1.0", c.extra);
    // The spoiler runs after the server and feed exist but before the host starts, so the host's
    // first check already sees the spoiled feed.
    if (c.spoil) c.spoil(setup);
    auto host = setup.host();
    auto release = check(*host);
    // `check` succeeds in every case. The refusal is expected only from the install.
    ASSERT_TRUE(release.contains("ok")) << release.dump();
    auto result = download_and_install(*host, release);
    ASSERT_TRUE(result.contains("err")) << result.dump();
    EXPECT_NE(result["err"].get<std::string>().find(c.error), std::string::npos) << result.dump();
    setup.expect_untouched();
    host->close_and_wait();
}

// Registers one test per element of `kBadReleases`.
INSTANTIATE_TEST_SUITE_P(Updater, Refused, ::testing::ValuesIn(kBadReleases));

TEST(Updater, TheFeedDecidesWhetherThereIsAnUpdate) {
    struct Case {
        const char* name;
        std::string feed;
        const char* expect;  // "null" or a part of the error
    };
    // Each feed replaces the whole answer. The version 3.0.1 counts as older than 3.0.10, since 1
    // is less than 10 in the last part.
    std::vector<Case> cases = {
        {"the running version again", R"({"version":"3.0.10","url":"u","signature":"s"})", "null"},
        {"an older signed release", R"({"version":"3.0.1","url":"u","signature":"s"})", "null"},
        {"no release for linux",
         R"({"version":"3.1.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
         "no release for linux-x86_64"},
        {"HTML", "<html><body>maintenance</body></html>", "did not answer JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own setup and host, so no feed carries over between cases.
        UpdateSetup setup;
        setup.feed = c.feed;
        auto host = setup.host();
        auto release = check(*host);
        // `expect` is a const char*, so it is compared through std::string rather than by pointer.
        if (std::string(c.expect) == "null") {
            EXPECT_EQ(release["ok"], nullptr) << release.dump();
        } else {
            ASSERT_TRUE(release.contains("err")) << release.dump();
            EXPECT_NE(release["err"].get<std::string>().find(c.expect), std::string::npos)
                << release.dump();
        }
        host->close_and_wait();
    }
}

TEST(Updater, AFolderNotInstalledFromAReleaseIsRefused) {
    UpdateSetup setup;
    // With VERSION removed, the folder no longer reads as installed from a release, and the
    // install is expected to fail.
    fs::remove(setup.program + "/VERSION");
    auto host = setup.host();
    auto release = check(*host);
    auto result = download_and_install(*host, release);
    ASSERT_TRUE(result.contains("err")) << result.dump();
    EXPECT_NE(result["err"].get<std::string>().find("was not installed from a release"),
              std::string::npos)
        << result.dump();
    // The release's NEW file must not have reached the program folder.
    EXPECT_FALSE(fs::exists(setup.program + "/NEW"));
    host->close_and_wait();
}

TEST(Updater, AFolderTheUserCannotChangeIsRefusedBeforeAnythingIsFetched) {
    // Root ignores permission bits, so the refusal would never happen.
    if (::geteuid() == 0) GTEST_SKIP() << "root can write every folder";
    UpdateSetup setup;
    ::chmod(fs::path(setup.program).parent_path().c_str(), 0555);
    auto host = setup.host();
    auto release = check(*host);
    auto result = download_and_install(*host, release);
    ::chmod(fs::path(setup.program).parent_path().c_str(), 0755);
    ASSERT_TRUE(result.contains("err")) << result.dump();
    EXPECT_NE(result["err"].get<std::string>().find("cannot be changed by this user"),
              std::string::npos);
    host->close_and_wait();
}

}  // namespace
}  // namespace quorvik::test
