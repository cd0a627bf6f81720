// The updater's pieces: Minisign verification against signatures made by the
// real `minisign` tool, the release feed (served by a real HTTP server on
// 127.0.0.1), and unpacking an update's archive.

#include "updater/updater.hpp"
#include "peers/http_server.hpp"
#include "peers/minisign_tool.hpp"
#include "platform/archive.hpp"
#include "support/base64.hpp"
#include "support/test_support.hpp"
#include "updater/feed.hpp"
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvik::updater {
namespace {

using test::base64;
using test::MinisignKey;
using test::TempDir;

// Replaces the line with 0-based number index, found by skipping index newlines. A last line
// without a newline is replaced up to the end of the text. For a minisign signature, 1 is the
// signature line, 2 the trusted comment and 3 the global signature.
std::string replace_line(std::string text, std::size_t index, const std::string& line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    auto end = text.find('\n', start);
    return text.replace(start, end - start, line);
}

// The members are built in declaration order: the folder, then a key pair in it, then a 300
// 003-byte file to sign.
struct Signed {
    TempDir dir{"quorvik-minisign"};
    MinisignKey key{dir};
    std::string file = dir.write("artifact.tar.gz", std::string(300'000, 'x') + "end");
};

// Signatures from the real tool are parsed as pre-hashed, with trusted comment "release". The key
// is accepted as the public key file, as its bare key line, and as base64 of either. Each form
// must verify the file.
TEST(Minisign, VerifiesWhatMinisignSignedWithEveryFormOfTheKey) {
    Signed s;
    auto sig = parse_signature(s.key.sign(s.file));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(sig->prehashed);
    EXPECT_EQ(sig->trusted_comment, "release");
    for (const std::string& form : {s.key.public_file(), s.key.public_line(),
                                    base64(s.key.public_file()), base64(s.key.public_line())}) {
        auto key = parse_public_key(form);
        ASSERT_TRUE(key) << key.error();
        auto ok = verify_file(*key, *sig, s.file);
        EXPECT_TRUE(ok) << ok.error();
    }
    // The signature as the feed carries it: base64 of the file.
    auto from_base64 = parse_signature(base64(s.key.sign(s.file)));
    ASSERT_TRUE(from_base64);
    EXPECT_TRUE(verify_file(*parse_public_key(s.key.public_file()), *from_base64, s.file));
}

// Each forgery must be refused with its own phrase, and every message must contain "signature".
// The third argument of sign makes the legacy form that is not pre-hashed.
TEST(Minisign, RefusesEveryForgeryWithItsText) {
    Signed s;
    MinisignKey other(s.dir, "other");
    std::string good = s.key.sign(s.file);
    std::string by_other = other.sign(s.file);
    std::string legacy = s.key.sign(s.file, "release", true);
    auto key = *parse_public_key(s.key.public_file());

    struct Case {
        const char* name;
        std::string signature;
        std::string content;  // empty: the signed file unchanged
        const char* error;
    };
    // The unchanged content is kept so each case can put the file back before it runs.
    std::string original = test::read_file(s.file);
    std::string tampered = original;
    // Flips the lowest bit of one byte well inside the file, which leaves the size unchanged.
    tampered[1000] ^= 1;
    std::vector<Case> cases = {
        {"another key", by_other, "", "signature refused: it was made with key"},
        {"a tampered file", good, tampered, "the file does not match its signature"},
        {"a truncated file", good, original.substr(0, original.size() / 2),
         "the file does not match its signature"},
        {"a tampered trusted comment", replace_line(good, 2, "trusted comment: release 9.9.9"), "",
         "the trusted comment does not match its signature"},
        {"a legacy signature", legacy, "", "legacy (not pre-hashed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is rewritten in every case, so a tampered case cannot carry over into the next.
        test::write_file(s.file, c.content.empty() ? original : c.content);
        auto sig = parse_signature(c.signature);
        // A parse refusal is turned into the same Expected<void> as a verify refusal, so a forgery
        // is checked the same way whichever step rejects it.
        Expected<void> result =
            sig ? verify_file(key, *sig, s.file) : Expected<void>(unexpected(sig.error()));
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        EXPECT_NE(result.error().find("signature"), std::string::npos);
    }
}

TEST(Minisign, MalformedInputIsRefused) {
    Signed s;
    std::string good = s.key.sign(s.file);
    struct Case {
        const char* name;
        std::string text;
    };
    // Each malformed text must fail at parsing, with "signature" in the message.
    for (const auto& c : std::vector<Case>{
             {"not base64", "%%% not base64 %%%"},
             {"one line", "untrusted comment: x"},
             {"a short signature line", replace_line(good, 1, "RUQxi/MpnNkqSg==")},
             {"a global signature that is not base64", replace_line(good, 3, "!!!!")},
         }) {
        SCOPED_TRACE(c.name);
        auto sig = parse_signature(c.text);
        ASSERT_FALSE(sig);
        EXPECT_NE(sig.error().find("signature"), std::string::npos) << sig.error();
    }
    // A truncated key and an empty key are both refused.
    EXPECT_FALSE(parse_public_key("RWQ"));
    EXPECT_FALSE(parse_public_key(""));
}

// ---- the release feed ----

TEST(Feed, FillsTheAddressTemplate) {
    // Each {{name}} placeholder is replaced by its value; the rest of the address is kept as it
    // stands.
    EXPECT_EQ(
        feed_url("https://h/api/version/"
                 "desktop?target={{target}}&arch={{arch}}&current_version={{current_version}}",
                 "linux", "x86_64", "3.0.10"),
        "https://h/api/version/desktop?target=linux&arch=x86_64&current_version=3.0.10");
}

// parse_feed takes the url and signature either at the top level or from platforms under the given
// key, here "linux-x86_64". A leading "v" on the version is accepted. Each error names what is
// missing or wrong.
TEST(Feed, ReadsBothShapesAndNamesWhatIsMissing) {
    struct Case {
        const char* name;
        std::string body;
        const char* url_or_error;
        bool ok;
    };
    std::vector<Case> cases = {
        {"url at the top",
         R"({"version":"3.1.0","notes":"n","pub_date":"d","url":"u1","signature":"s"})", "u1",
         true},
        {"per platform",
         R"({"version":"v3.1.0","platforms":{"windows-x86_64":{"url":"w","signature":"s"},"linux-x86_64":{"url":"u2","signature":"s"}}})",
         "u2", true},
        {"no url", R"({"version":"3.1.0","signature":"s"})", "has no \"url\"", false},
        {"no signature", R"({"version":"3.1.0","url":"u"})", "has no \"signature\"", false},
        {"no entry for linux",
         R"({"version":"3.1.0","platforms":{"windows-x86_64":{"url":"w","signature":"s"}}})",
         "has no release for linux-x86_64", false},
        {"entry without signature",
         R"({"version":"3.1.0","platforms":{"linux-x86_64":{"url":"w"}}})",
         "entry for linux-x86_64 has no \"signature\"", false},
        {"not semver", R"({"version":"latest","url":"u","signature":"s"})",
         "is not a semantic version", false},
        {"HTML", "<html><body>Bad gateway</body></html>", "did not answer JSON", false},
        {"an array", "[1]", "not a JSON object", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_feed(c.body, "linux-x86_64");
        // The message shows the url or the error, whichever the result holds.
        ASSERT_EQ(bool(r), c.ok) << (r ? r->url : r.error());
        if (c.ok)
            EXPECT_EQ(r->url, c.url_or_error);
        else
            EXPECT_NE(r.error().find(c.url_or_error), std::string::npos) << r.error();
    }
}

// Points the address template at the test server and fixes the running version and system to
// 3.0.10, linux, x86_64.
UpdaterConfig config_for(const std::string& base_url, const std::string& pubkey) {
    UpdaterConfig c;
    c.settings.endpoints = {
        base_url +
        "/api/version/desktop?target={{target}}&arch={{arch}}&current_version={{current_version}}"};
    c.settings.pubkey = pubkey;
    c.current_version = "3.0.10";
    c.target = "linux";
    c.arch = "x86_64";
    c.check_timeout = std::chrono::seconds(10);
    return c;
}

// check() asks with this system's values and returns an empty result unless the feed's version is
// newer. Versions compare by parts: 3.0.9 is older than 3.0.10 even though "9" sorts after "1" as
// text, so that replay is ignored. A 204 means no release. A body larger than kMaxFeedBytes is
// refused.
TEST(Feed, CheckAsksWithThisSystemAndAnswersOnlyNewerReleases) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* result;  // "none", "3.1.0" or a part of the error
    };
    std::vector<Case> cases = {
        {"a newer release", 200, R"({"version":"3.1.0","url":"u","signature":"s"})", "3.1.0"},
        {"the running version", 200, R"({"version":"3.0.10","url":"u","signature":"s"})", "none"},
        {"an older release (a replay)", 200, R"({"version":"3.0.9","url":"u","signature":"s"})",
         "none"},
        {"no release", 204, "", "none"},
        {"404", 404, "not here", "answered 404"},
        {"HTML", 200, "<html>x</html>", "did not answer JSON"},
        {"a huge body", 200, std::string(kMaxFeedBytes + 10, ' '), "cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpTestServer server([&](const test::RecordedRequest&, test::HttpConnection& conn) {
            conn.respond(c.status, c.body, {{"Content-Type", "application/json"}});
        });
        // check() does not use the public key, so any text serves here.
        Updater updater(config_for(server.base_url(), "RWQ-not-checked-here"));
        auto found = test::run(updater.check());
        // The request must arrive even when the answer is refused, which shows what address was
        // asked for.
        auto request = server.wait_request();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->target,
                  "/api/version/desktop?target=linux&arch=x86_64&current_version=3.0.10");
        if (std::string(c.result) == "none") {
            ASSERT_TRUE(found) << found.error();
            EXPECT_FALSE(*found);
        } else if (std::string(c.result) == "3.1.0") {
            ASSERT_TRUE(found && *found);
            EXPECT_EQ((*found)->version_text, "3.1.0");
        } else {
            ASSERT_FALSE(found);
            EXPECT_NE(found.error().find(c.result), std::string::npos) << found.error();
        }
    }
}

// ---- the update's archive ----

// Runs `make` (shell commands that build a tree in dir/src and pack it into
// dir/t.tar.gz) and unpacks the archive into dir/out.
Expected<void> pack_and_unpack(const TempDir& dir, const std::string& make) {
    std::filesystem::create_directories(dir / "src");
    // The source folder is shell-quoted so its path reaches cd as one word. A failed build is
    // reported, but unpacking still runs on whatever exists.
    if (std::system(("cd " + test::shell_quote(dir / "src") + " && " + make).c_str()) != 0) {
        ADD_FAILURE() << "could not build the archive: " << make;
    }
    std::filesystem::create_directories(dir / "out");
    // The result of unpacking is returned so each case can check it.
    return unpack_tar_gz(dir / "t.tar.gz", dir / "out");
}

// A link's target read as text can stay inside while the system, following
// the archive's other links, leaves: "a/b -> .." is the folder itself, so
// "c -> a/b/.." is its parent. Whichever comes first in the archive.
TEST(Archive, RefusesEntriesThatLeaveTheFolder) {
    struct Case {
        const char* name;
        std::string make;
        const char* error;  // nullptr: a path that only seems to leave, unpacked inside
    };
    // "a/../a/f" only seems to leave and is unpacked inside. "a chain without end", l1 -> l2 ->
    // l1, never resolves and is refused as pointing out.
    const std::vector<Case> cases = {
        {"a path with ..", "mkdir a && echo x > a/f && tar -czf ../t.tar.gz a/../a/f", nullptr},
        {"a link pointing out", "ln -s /etc/passwd out && tar -czf ../t.tar.gz out",
         "pointing out of it"},
        {"a relative link climbing out", "ln -s ../../x up && tar -czf ../t.tar.gz up",
         "pointing out of it"},
        {"an absolute path",
         "echo x > f && tar -czPf ../t.tar.gz --transform 's,^,/tmp/quorvik-escape-,' f",
         "an absolute path"},
        {"a dotdot member", "echo x > f && tar -czf ../t.tar.gz --transform 's,^,../,' f",
         "\"..\""},
        {"a fifo", "mkfifo p && tar -czf ../t.tar.gz p", "no file, folder or link"},
        {"the same path twice", "echo x > f && tar -czf ../t.tar.gz f f", "the same path twice"},
        {"through a link before it",
         "mkdir a && ln -s .. a/b && ln -s a/b/.. c && tar -czf ../t.tar.gz a c",
         "pointing out of it: c -> a/b/.."},
        {"through a link after it",
         "mkdir a && ln -s .. a/b && ln -s a/b/.. c && tar -czf ../t.tar.gz c a",
         "pointing out of it: c -> a/b/.."},
        {"through a chain of links",
         "mkdir -p a/d && ln -s ../.. a/d/up && ln -s d/up a/u && ln -s a/u/.. c && "
         "tar -czf ../t.tar.gz a c",
         "pointing out of it: c -> a/u/.."},
        {"a chain without end", "ln -s l2 l1 && ln -s l1 l2 && tar -czf ../t.tar.gz l1 l2",
         "pointing out of it"},
    };
    // Even when no error is expected, every case checks that nothing was written to the two places
    // outside the output folder. /tmp/quorvik-escape-f is where the absolute-path case would write
    // its file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("quorvik-archive");
        auto r = pack_and_unpack(dir, c.make);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
        EXPECT_FALSE(std::filesystem::exists("/tmp/quorvik-escape-f"));
        EXPECT_FALSE(std::filesystem::exists(dir / "x"));
    }
}

// bin/run reaches lib/v1/x through the link lib/current. "up" resolves to bin/../lib/current/..,
// that is lib/v1/.., which is lib, so out/up/v1/x must be readable.
TEST(Archive, KeepsLinksThroughLinksThatStayInside) {
    TempDir dir("quorvik-archive");
    auto r =
        pack_and_unpack(dir,
                        "mkdir -p lib/v1 bin && echo x > lib/v1/x && ln -s v1 lib/current && "
                        "ln -s ../lib/current/x bin/run && ln -s bin/../lib/./current/.. up && "
                        "tar -czf ../t.tar.gz lib bin up");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(dir / "out/bin/run"), "x\n");
    EXPECT_EQ(test::read_file(dir / "out/up/v1/x"), "x\n");
}

// What the files declare is counted before any of it is written: a file of
// zeros packs to almost nothing.
TEST(Archive, RefusesMoreThanItsBound) {
    struct Case {
        const char* name;
        std::string make;
        std::uint64_t bound;
        const char* error;  // nullptr: unpacked
    };
    // 500 + 501 = 1001 bytes passes the bound of 1000, and the error names b, the file at which it
    // was passed. The sparse 1 GiB file packs to almost nothing but declares its full size.
    const std::vector<Case> cases = {
        {"within", "head -c 500 /dev/zero > a && head -c 500 /dev/zero > b", 1000, nullptr},
        {"one byte past", "head -c 500 /dev/zero > a && head -c 501 /dev/zero > b", 1000,
         "the update unpacks to more than 1000 bytes (at b)"},
        {"a sparse file of 1 GiB", "truncate -s 1G pad && export TAR_OPTIONS=--sparse",
         kMaxUnpackedBytes, "the update unpacks to more than 512 MiB (at pad)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("quorvik-archive");
        std::filesystem::create_directories(dir / "src");
        // TAR_OPTIONS is exported in the same shell, so the following tar packs pad as sparse. rm
        // -f then deletes the 1 GiB source file.
        ASSERT_EQ(std::system(("cd " + test::shell_quote(dir / "src") + " && " + c.make +
                               " && tar -czf ../t.tar.gz * && rm -f pad")
                                  .c_str()),
                  0);
        // A packed size under 1 MiB shows that the refusal comes from the declared sizes and not
        // from the archive's size.
        EXPECT_LT(std::filesystem::file_size(dir / "t.tar.gz"), 1u << 20);
        std::filesystem::create_directories(dir / "out");
        auto r = unpack_tar_gz(dir / "t.tar.gz", dir / "out", c.bound);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error();
            continue;
        }
        ASSERT_FALSE(r);
        // The whole message is compared, including the bound written in bytes or in MiB.
        EXPECT_EQ(r.error(), c.error);
        // The file that went past the bound was not started.
        EXPECT_FALSE(std::filesystem::exists(dir / "out/b"));
        EXPECT_FALSE(std::filesystem::exists(dir / "out/pad"));
    }
}

// "-C p ." packs p's contents, so they land directly in out. The set-uid bit set by chmod 4755
// must be dropped while the owner's execute bit stays. The inner link ../VERSION must still read
// the file it points to.
TEST(Archive, UnpacksFilesFoldersInnerLinksAndModes) {
    TempDir dir("quorvik-archive");
    std::filesystem::create_directories(dir / "src");
    ASSERT_EQ(
        std::system(
            ("cd " + test::shell_quote(dir / "src") +
             " && mkdir -p p/scripts && echo 3.1.0 > p/VERSION && printf '#!/bin/sh\\n' > p/run && "
             "chmod 4755 p/run && ln -s ../VERSION p/scripts/v && tar -czf ../t.tar.gz -C p .")
                .c_str()),
        0);
    std::filesystem::create_directories(dir / "out");
    auto r = unpack_tar_gz(dir / "t.tar.gz", dir / "out");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(dir / "out/scripts/v"), "3.1.0\n");
    auto perms = std::filesystem::status(dir / "out/run").permissions();
    EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
    EXPECT_EQ(perms & std::filesystem::perms::set_uid, std::filesystem::perms::none);
}

TEST(Archive, RefusesWhatIsNoArchive) {
    TempDir dir("quorvik-archive");
    std::filesystem::create_directories(dir / "out");
    // An HTML page saved under the archive's name must be refused as not a .tar.gz.
    auto r = unpack_tar_gz(dir.write("t.tar.gz", "<html>not found</html>"), dir / "out");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("not a .tar.gz"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace quorvik::updater
