// Uploads, downloads and saving URLs through the real test host, against a
// real HTTP server on 127.0.0.1 and real folders under a temporary HOME.
#include "integration/temp_home.hpp"
#include "peers/host_process.hpp"
#include "peers/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quorvik::test {
namespace {

// The one part of an upload as the server received it.
struct Part {
    // filename is the raw text between the quotes of filename="…", content_type is the part's own
    // Content-Type header value, and content is the bytes of the part body.
    std::string filename, content_type, content;
};

// Reads only the first part of a single-part multipart body. If the body has no filename=" at all,
// it returns a Part whose three strings are empty.
Part parse_upload(const RecordedRequest& r) {
    Part p;
    const std::string& b = r.body;
    auto f = b.find("filename=\"");
    if (f == std::string::npos) return p;
    // Skips the 10 characters of filename=" itself. For a body holding filename="a.png", f lands
    // on 'a', and the substring up to the next quote is "a.png".
    f += 10;
    p.filename = b.substr(f, b.find('"', f) - f);
    // The search starts at the file name, so it finds the part's own header rather than anything
    // earlier in the body; the 14 skipped bytes are "Content-Type: ".
    auto t = b.find("Content-Type: ", f);
    auto t_end = b.find("\r\n", t);
    p.content_type = b.substr(t + 14, t_end - t - 14);
    // The first blank line after the file name ends the part's headers, and the + 4 steps past
    // "\r\n\r\n" to the first content byte.
    auto start = b.find("\r\n\r\n", f) + 4;
    // Taking the last "\r\n--", the closing boundary, lets binary content hold that same byte run
    // earlier without being cut short.
    auto end = b.rfind("\r\n--");
    p.content = b.substr(start, end - start);
    return p;
}

// Answers each upload with {"name": part's file name, "size": bytes}, or 500
// for a part named "fail-*".
HttpTestServer upload_server() {
    // A starts-with test on the part's file name picks the failing answer, so a test can make one
    // file of a batch fail just by naming it.
    return HttpTestServer([](const RecordedRequest& r, HttpConnection& c) {
        Part p = parse_upload(r);
        if (p.filename.rfind("fail-", 0) == 0) {
            c.respond(500, "disk full");
        } else {
            // size counts content bytes. The pick test writes each file with its own name as
            // content, so "a.png" reports 5.
            c.respond(200, dump_json(json{{"name", p.filename}, {"size", p.content.size()}}));
        }
    });
}

// Each log line counts at most once, however often needle appears in it, and a match is any
// substring, not a whole line.
std::size_t count_lines(HostProcess& host, std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : host.log_lines())
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

// --- upload_local_file ---

TEST(UploadLocalFile, SendsTheFileAndReturnsTheAnswerUnchanged) {
    // The name's extension is upper case, yet the part is expected to carry application/pdf.
    TempHome home;
    auto file = home.path() / "Report.PDF";
    // The explicit length 17 keeps the embedded NUL and the bytes after it: 8 for "%PDF-1.7", 2
    // for "\r\n", 1 for the NUL and 6 for "binary". Without it the string would stop at the NUL.
    write_file(file, std::string("%PDF-1.7\r\n\0binary", 17));
    // The extra nested array is there to show that the reply is the server's JSON passed through
    // as is, not a picked set of fields.
    const json answer = {{"url", "/f/1"}, {"id", "f1"}, {"extra", {1, 2}}};
    HttpTestServer server(
        [&](const RecordedRequest&, HttpConnection& c) { c.respond(200, dump_json(answer)); });
    HostProcess host({}, home.env());
    auto reply = host.call(
        "upload_local_file",
        {{"path", file.string()}, {"serverUrl", server.base_url()}, {"authToken", "tok"}});
    // Compared as whole JSON, so any added, dropped or rewritten key fails the test.
    EXPECT_EQ(ok_of(reply), answer);
    auto seen = server.wait_request();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->target, "/upload");
    // The server-side header lookup is by lower-case name, and the token is sent as a Bearer
    // credential.
    EXPECT_EQ(seen->header("authorization"), "Bearer tok");
    Part p = parse_upload(*seen);
    EXPECT_EQ(p.filename, "Report.PDF");
    EXPECT_EQ(p.content_type, "application/pdf");
    EXPECT_EQ(p.content, read_file(file));
    // The success line logs the bare file name and the answer as compact JSON.
    EXPECT_TRUE(
        host.wait_for_log("[Commands] upload_local_file: Report.PDF -> " + dump_json(answer)));
}

// One host and one server serve every case, and each case waits for its own request, so requests
// pair with cases in order.
TEST(UploadLocalFile, AddressAndToken) {
    TempHome home;
    write_file(home.path() / "a.txt", "a");
    // "[1]" is valid JSON but not an object, which shows that any JSON answer is accepted and
    // returned.
    HttpTestServer server([](const RecordedRequest&, HttpConnection& c) { c.respond(200, "[1]"); });
    HostProcess host({}, home.env());
    struct Case {
        std::string suffix;
        json token;  // null: left out
        std::string target;
        std::optional<std::string> authorization;
    };
    // The test server trims the blank after an empty token.
    const Case cases[] = {
        {"", nullptr, "/upload", std::nullopt},
        {"/", "", "//upload", "Bearer"},
        {"/api", "t", "/api/upload", "Bearer t"},
    };
    for (const auto& c : cases) {
        // "/upload" is appended to the address as given, with no slash merging, so the suffix "/"
        // yields the target "//upload".
        json args = {{"path", (home.path() / "a.txt").string()},
                     {"serverUrl", server.base_url() + c.suffix}};
        // A null token leaves the key out entirely, and then no authorization header may be sent.
        // An empty string is sent, giving just "Bearer".
        if (!c.token.is_null()) args["authToken"] = c.token;
        EXPECT_EQ(ok_of(host.call("upload_local_file", args)), json::array({1}));
        auto seen = server.wait_request();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->target, c.target);
        // The suffix labels which case failed.
        EXPECT_EQ(seen->header("authorization"), c.authorization) << c.suffix;
    }
}

// No authToken is given in any case here. Each case's error text must match exactly, or, for
// prefix_only, start with the given text.
TEST(UploadLocalFile, Failures) {
    TempHome home;
    write_file(home.path() / "a.txt", "a");
    // The directory passes the existence check but cannot be read as a file, giving the EISDIR
    // error.
    fs::create_directories(home.path() / "folder");
    // Routes by the full target, so the base URL plus "/500" arrives here as "/500/upload".
    HttpTestServer server([](const RecordedRequest& r, HttpConnection& c) {
        if (r.target == "/500/upload")
            c.respond(500, "no <b>space</b>");
        else if (r.target == "/413/upload")
            c.respond(413, "");
        else
            c.respond(200, "not json");
    });
    HostProcess host({}, home.env());
    const std::string file = (home.path() / "a.txt").string();
    // Never created, so this path must fail before any request is made.
    const std::string missing = (home.path() / "nope.txt").string();
    struct Case {
        std::string path, base, error;
        bool prefix_only;
    };
    // Entries marked prefix_only end in text from the HTTP or JSON library, or from the OS, so
    // only the host's own prefix is fixed.
    const Case cases[] = {
        {missing, server.base_url(), "File not found: " + missing, false},
        {(home.path() / "folder").string(), server.base_url(),
         "Failed to read file: Is a directory (os error 21)", false},
        {file, server.base_url() + "/500",
         "Upload failed (500 Internal Server Error): no <b>space</b>", false},
        {file, server.base_url() + "/413", "Upload failed (413 Payload Too Large): ", false},
        {file, server.base_url(), "Failed to parse upload response: ", true},
        {file, "http://127.0.0.1:" + std::to_string(closed_port()),
         "Upload request failed: ", true},
        {file, "file:///tmp", "Upload request failed: ", true},
    };
    for (const auto& c : cases) {
        auto error =
            err_of(host.call("upload_local_file", {{"path", c.path}, {"serverUrl", c.base}}));
        if (c.prefix_only) {
            // A starts-with check: rfind from position 0 can only match at 0.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            // Requires some detail after the prefix, so an empty cause fails.
            EXPECT_GT(error.size(), c.error.size()) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

// Checks that a 48 MiB upload arrives byte-exact while the host's peak memory stays below the
// file's size.
TEST(UploadLocalFile, LargeFileStreamsFromDisk) {
    TempHome home;
    auto file = home.path() / "big.bin";
    std::string content(48 * 1024 * 1024, '\0');
    // Marks byte i every 4096 bytes with i >> 12, the block number cut to a char. For example,
    // byte 8192 holds 2. A dropped, repeated or reordered block then breaks equality, where an
    // all-zero file would not.
    for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i >> 12);
    write_file(file, content);
    // Set by the server handler before it responds, so both hold their final values once the call
    // returns.
    std::size_t received = 0;
    bool same = false;
    HttpTestServer server([&](const RecordedRequest& r, HttpConnection& c) {
        Part p = parse_upload(r);
        received = p.content.size();
        same = p.content == content;
        c.respond(200, "{}");
    });
    HostProcess host({}, home.env());
    // The server's "{}" comes back as an empty JSON object.
    EXPECT_EQ(ok_of(host.call("upload_local_file",
                              {{"path", file.string()}, {"serverUrl", server.base_url()}})),
              json::object());
    EXPECT_EQ(received, content.size());
    EXPECT_TRUE(same);
    // Streamed from disk: the host never holds the file.
    if (kMeasureMemory) {
        // 40 MiB is below the 48 MiB file, so the host cannot have read the whole file into
        // memory. The check runs only when kMeasureMemory is set.
        EXPECT_LT(peak_memory_kib(host.pid()), 40 * 1024);
    }
}

// --- pick_and_upload_files ---

const char* const kAllSupported =
    "[Host] open dialog: All Supported "
    "jpg,jpeg,png,gif,webp,svg,bmp,pdf,doc,docx,xlsx,pptx,txt,md,csv,html,htm,json,xml,zip";

// Each file's content is its own name, so sizes are 5 for a.png and 4 for c.md. fail-b.txt gets a
// 500, is left out of the result and logs one error line, while the other two still upload, making
// three requests.
TEST(PickAndUploadFiles, DialogAnswers) {
    TempHome home;
    for (auto name : {"a.png", "fail-b.txt", "c.md"}) write_file(home.path() / name, name);
    // Builds the absolute path of a file under this test's HOME.
    auto p = [&](const char* name) { return (home.path() / name).string(); };
    struct Case {
        std::string label;
        json dialog_answer;  // null: cancelled
        json result;
        std::size_t requests;
        std::size_t error_lines;
    };
    // A null dialog answer means the open dialog was cancelled, giving an empty result with no
    // request and no error line.
    const Case cases[] = {
        {"cancel", nullptr, json::array(), 0, 0},
        {"one file", json::array({p("a.png")}), json::array({{{"name", "a.png"}, {"size", 5}}}), 1,
         0},
        {"second fails", json::array({p("a.png"), p("fail-b.txt"), p("c.md")}),
         json::array({{{"name", "a.png"}, {"size", 5}}, {{"name", "c.md"}, {"size", 4}}}), 3, 1},
    };
    for (const auto& c : cases) {
        // A fresh server and host per case keep request counts and log lines apart.
        auto server = upload_server();
        // The --dialogs JSON scripts the open dialog's answers in order; each host here gets
        // exactly one.
        HostProcess host({"--dialogs", dump_json(json{{"open", json::array({c.dialog_answer})}})},
                         home.env());
        auto reply = host.call("pick_and_upload_files",
                               {{"serverUrl", server.base_url()}, {"authToken", "t"}});
        EXPECT_EQ(ok_of(reply), c.result) << c.label;
        // Closing first makes the host's log and the server's request list complete before they
        // are counted.
        host.close_and_wait();
        EXPECT_EQ(server.requests().size(), c.requests) << c.label;
        // The open dialog is shown exactly once, with the full supported-type filter, even when it
        // is cancelled.
        EXPECT_EQ(count_lines(host, kAllSupported), 1u) << c.label;
        EXPECT_EQ(count_lines(host, "[Commands] pick_and_upload_files error: "), c.error_lines)
            << c.label;
        if (c.error_lines) {
            EXPECT_EQ(count_lines(host,
                                  "[Commands] pick_and_upload_files error: Upload failed (500 "
                                  "Internal Server Error): disk full"),
                      1u);
        }
        // A cancel logs no [Commands] line at all, not even an error.
        if (c.dialog_answer.is_null()) {
            EXPECT_EQ(count_lines(host, "[Commands]"), 0u);
        }
        // Every upload of a batch carries the token.
        for (const auto& r : server.requests()) EXPECT_EQ(r.header("authorization"), "Bearer t");
    }
}

// --- download_file ---

class DownloadFile : public ::testing::Test {
  protected:
    // serve reads big_ at request time, so a test sets big_ before the call that fetches "/big".
    HttpTestServer server_{[this](const RecordedRequest& r, HttpConnection& c) { serve(r, c); }};
    std::string big_;

    // Routes by path. "/old" answers 302 to "/report" to test redirect following. "/broken"
    // announces 100000 bytes, sends 7 and hangs up, giving a truncated body. Anything else gets a
    // 404 with a body, so an error page must never be saved.
    void serve(const RecordedRequest& r, HttpConnection& c) {
        if (r.target == "/report") {
            c.respond(200, "new content");
        } else if (r.target == "/old") {
            c.respond(302, "", {{"Location", "/report"}});
        } else if (r.target == "/empty") {
            c.respond(200, "");
        } else if (r.target == "/big") {
            c.respond(200, big_);
        } else if (r.target == "/broken") {
            c.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
            c.close();
        } else {
            c.respond(404, "error page");
        }
    }
    // Turns a server path into a full URL on this fixture's server.
    std::string url(const std::string& path) { return server_.base_url() + path; }
};

// The XDG case puts the download directory in a non-ASCII folder given relative to $HOME. The
// fallback case has no user-dirs file and uses Downloads. Fetching "/old" also proves the redirect
// is followed.
TEST_F(DownloadFile, IntoTheDownloadsFolder) {
    struct Case {
        std::string label;
        std::optional<std::string> user_dirs;  // ~/.config/user-dirs.dirs
        std::string folder;                    // under HOME, created
    };
    const Case cases[] = {
        {"xdg",
         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9"
         "chargements\"\n",
         "T\xC3\xA9l\xC3\xA9"
         "chargements"},
        {"fallback", std::nullopt, "Downloads"},
    };
    for (const auto& c : cases) {
        TempHome home;
        if (c.user_dirs) write_file(home.path() / ".config" / "user-dirs.dirs", *c.user_dirs);
        // Created beforehand: the next test shows the host does not create a missing folder.
        fs::create_directories(home.path() / c.folder);
        HostProcess host({}, home.env());
        auto reply = host.call("download_file", {{"url", url("/old")}, {"fileName", "report.txt"}});
        auto target = home.path() / c.folder / "report.txt";
        EXPECT_EQ(ok_of(reply), target.string()) << c.label;
        EXPECT_EQ(read_file(target), "new content") << c.label;
        // Only the final name exists, with no temporary or partial file beside it.
        EXPECT_EQ(entries(home.path() / c.folder), std::set<std::string>{"report.txt"}) << c.label;
    }
}

// With no Downloads folder the save fails with errno 2, and HOME stays empty, so nothing, the
// folder included, is created.
TEST_F(DownloadFile, MissingFolderFailsAndCreatesNothing) {
    TempHome home;
    HostProcess host({}, home.env());
    EXPECT_EQ(err_of(host.call("download_file", {{"url", url("/report")}, {"fileName", "r.txt"}})),
              "Save failed: No such file or directory (os error 2)");
    EXPECT_TRUE(entries(home.path()).empty());
}

TEST_F(DownloadFile, AFailureLeavesNothing) {
    TempHome home;
    auto dir = home.path() / "Downloads";
    write_file(dir / "report.txt", "old content");
    HostProcess host({}, home.env());
    struct Case {
        std::string path, error;
    };
    const Case failures[] = {
        {"/missing", "Download failed: HTTP 404 Not Found"},
        {"/broken", "Read failed: "},
        {"file:///etc/passwd", "Download failed: "},
        {"not a url", "Download failed: "},
    };
    for (const auto& c : failures) {
        // Paths starting with '/' go to this fixture's server; the others are used as URLs as they
        // are.
        std::string u = c.path.front() == '/' ? url(c.path) : c.path;
        auto error = err_of(host.call("download_file", {{"url", u}, {"fileName", "report.txt"}}));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        // The old file stays as it was, and no partial file is left.
        EXPECT_EQ(read_file(dir / "report.txt"), "old content") << c.path;
        EXPECT_EQ(entries(dir), std::set<std::string>{"report.txt"}) << c.path;
    }
    // A closed port refuses the connection, which is reported under the same "Download failed: "
    // prefix.
    auto unreachable = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
    EXPECT_EQ(err_of(host.call("download_file", {{"url", unreachable}, {"fileName", "report.txt"}}))
                  .rfind("Download failed: ", 0),
              0u);

    // After the failures the taken name still forces "report (1).txt", which also shows that no
    // failure claimed that name.
    auto reply = host.call("download_file", {{"url", url("/report")}, {"fileName", "report.txt"}});
    EXPECT_EQ(ok_of(reply), (dir / "report (1).txt").string());
    EXPECT_EQ(read_file(dir / "report (1).txt"), "new content");
    EXPECT_EQ(read_file(dir / "report.txt"), "old content");

    // An empty 200 body is a success and yields a zero-byte file, not an error.
    EXPECT_EQ(ok_of(host.call("download_file", {{"url", url("/empty")}, {"fileName", "e.txt"}})),
              (dir / "e.txt").string());
    EXPECT_EQ(fs::file_size(dir / "e.txt"), 0u);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"e.txt", "report.txt", "report (1).txt"}));
}

// Under `ulimit -f 100` a larger download used to end the program by SIGXFSZ:
// the call went unanswered and its part file stayed.
TEST_F(DownloadFile, PastTheFileSizeLimitTheSaveFailsAndTheProgramGoesOn) {
    // The host runs with a 100 KiB file size limit and fetches a 200 KiB body.
    TempHome home;
    auto dir = home.path() / "Downloads";
    fs::create_directories(dir);
    big_ = std::string(200 * 1024, 'x');
    auto host = host_with_file_limit(home, 100 * 1024);
    // errno 27 is EFBIG: the write error is turned into a call error.
    EXPECT_EQ(err_of(host->call("download_file", {{"url", url("/big")}, {"fileName", "big.bin"}})),
              "Save failed: File too large (os error 27)");
    // The folder stays empty, so the partly written data was removed.
    EXPECT_TRUE(entries(dir).empty());
    // A second call that succeeds shows that the same host process is still running and answering.
    EXPECT_EQ(ok_of(host->call("download_file", {{"url", url("/report")}, {"fileName", "r.txt"}})),
              (dir / "r.txt").string());
    EXPECT_EQ(entries(dir), std::set<std::string>{"r.txt"});
}

// A name that is taken is never written over: the download goes to the first
// free name of "name (n).ext", as browsers do, and the answer is that path.
TEST_F(DownloadFile, NeverReplacesWhatIsThere) {
    // The cases run in order on one host, so later ones see names taken by earlier ones. The
    // second report.pdf gets (2), and the second gap.txt skips the user's (2) and gets (3). README
    // has no extension, so " (1)" goes at the end. A leading dot is not an extension: ".bashrc
    // (1)".
    TempHome home;
    auto dir = home.path() / "Downloads";
    // 32 keeps the NUL and the CRLF: 8 + 1 + 21 + 2 bytes.
    const std::string mine = std::string("%PDF-1.4\0the user's own report\r\n", 32);
    write_file(dir / "report.pdf", mine);
    write_file(dir / "README", "mine");
    write_file(dir / ".bashrc", "mine");
    write_file(dir / "gap.txt", "mine");
    write_file(dir / "gap (2).txt", "mine");
    // A directory under the name also counts as taken.
    fs::create_directories(dir / "photo.png");
    // A link, dangling or not, is a taken name; nothing is written through it.
    fs::create_symlink(home.path() / "outside.txt", dir / "dangling.txt");
    write_file(home.path() / "target.txt", "mine");
    fs::create_symlink(home.path() / "target.txt", dir / "linked.txt");
    HostProcess host({}, home.env());
    struct Case {
        std::string file_name, saved_as;
    };
    const Case cases[] = {
        {"report.pdf", "report (1).pdf"}, {"report.pdf", "report (2).pdf"},
        {"README", "README (1)"},         {".bashrc", ".bashrc (1)"},
        {"gap.txt", "gap (1).txt"},       {"gap.txt", "gap (3).txt"},
        {"photo.png", "photo (1).png"},   {"dangling.txt", "dangling (1).txt"},
        {"linked.txt", "linked (1).txt"}, {"new.txt", "new.txt"},
    };
    // Starts from what the user already had and gains one name per case, so the final comparison
    // catches any stray file.
    std::set<std::string> expected = entries(dir);
    for (const auto& c : cases) {
        auto reply =
            host.call("download_file", {{"url", url("/report")}, {"fileName", c.file_name}});
        EXPECT_EQ(ok_of(reply), (dir / c.saved_as).string()) << c.file_name;
        EXPECT_EQ(read_file(dir / c.saved_as), "new content") << c.saved_as;
        expected.insert(c.saved_as);
    }
    EXPECT_EQ(read_file(dir / "report.pdf"), mine);
    for (auto name : {"README", ".bashrc", "gap.txt", "gap (2).txt"})
        EXPECT_EQ(read_file(dir / name), "mine") << name;
    EXPECT_TRUE(fs::is_directory(dir / "photo.png"));
    EXPECT_TRUE(entries(dir / "photo.png").empty());
    // symlink_status tests the link's target path itself, so a created outside.txt is caught even
    // without following a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / "outside.txt")));
    EXPECT_EQ(read_file(home.path() / "target.txt"), "mine");
    EXPECT_EQ(entries(dir), expected);
}

// A file that appears under the name while the body is on its way is not
// written over either: the name is claimed only when the download is whole.
TEST_F(DownloadFile, AFileMadeMeanwhileIsKept) {
    // This test's own server creates late.txt while the request is being answered, after the host
    // has asked but before the body arrives. The download must still land under late (1).txt.
    TempHome home;
    auto dir = home.path() / "Downloads";
    fs::create_directories(dir);
    HttpTestServer server([&](const RecordedRequest&, HttpConnection& c) {
        write_file(dir / "late.txt", "made meanwhile");
        c.respond(200, "downloaded");
    });
    HostProcess host({}, home.env());
    auto reply =
        host.call("download_file", {{"url", server.base_url() + "/x"}, {"fileName", "late.txt"}});
    EXPECT_EQ(ok_of(reply), (dir / "late (1).txt").string());
    EXPECT_EQ(read_file(dir / "late.txt"), "made meanwhile");
    EXPECT_EQ(read_file(dir / "late (1).txt"), "downloaded");
    EXPECT_EQ(entries(dir), (std::set<std::string>{"late.txt", "late (1).txt"}));
}

// The tries end: with every name of the series taken the download fails and
// leaves no file behind.
TEST_F(DownloadFile, EveryNameTakenFails) {
    // many.txt plus "many (1).txt" to "many (999).txt" make 1000 taken names. The series stops at
    // 999.
    TempHome home;
    auto dir = home.path() / "Downloads";
    write_file(dir / "many.txt", "0");
    for (int n = 1; n <= 999; ++n) write_file(dir / ("many (" + std::to_string(n) + ").txt"), "n");
    HostProcess host({}, home.env());
    EXPECT_EQ(
        err_of(host.call("download_file", {{"url", url("/report")}, {"fileName", "many.txt"}})),
        "Save failed: every name from many.txt to many (999).txt is taken");
    // Still exactly 1000 entries: no temporary or part file remains.
    EXPECT_EQ(entries(dir).size(), 1000u);
    EXPECT_EQ(read_file(dir / "many.txt"), "0");
    EXPECT_FALSE(fs::exists(dir / "many (1000).txt"));
}

// A name at the file system's limit still gets a free numbered name, the part
// before the extension cut (never inside a character) to make room; a name
// past the limit fails before anything is fetched.
TEST_F(DownloadFile, LongNamesFitTheLimit) {
    // Each saved name must fit in 255 bytes. For 251 'a' + ".txt" (255 bytes), adding " (1)" would
    // need 259, so the stem is cut by 4 to 247. With 125 two-byte characters the stem may have 247
    // bytes, but that would split a character, so it is cut to 246 (123 characters).
    TempHome home;
    auto dir = home.path() / "Downloads";
    std::string e_acute = "\xC3\xA9";
    auto repeat = [](const std::string& part, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += part;
        return out;
    };
    struct Case {
        std::string label, name, saved_as;
    };
    // With no extension, 255 bytes becomes 251 + " (1)". For "x." plus 253 'e', cutting the
    // one-byte stem cannot make room, so the whole name is cut to 251 bytes and the extension is
    // not kept.
    const Case cases[] = {
        {"255 bytes", std::string(251, 'a') + ".txt", std::string(247, 'a') + " (1).txt"},
        {"two-byte characters", repeat(e_acute, 125) + ".txt", repeat(e_acute, 123) + " (1).txt"},
        {"no extension", std::string(255, 'n'), std::string(251, 'n') + " (1)"},
        {"an extension that leaves no room", "x." + std::string(253, 'e'),
         ("x." + std::string(253, 'e')).substr(0, 251) + " (1)"},
    };
    // Every name is taken beforehand, so each case has to be renamed.
    for (const auto& c : cases) write_file(dir / c.name, "mine");
    HostProcess host({}, home.env());
    for (const auto& c : cases) {
        auto reply = host.call("download_file", {{"url", url("/report")}, {"fileName", c.name}});
        EXPECT_EQ(ok_of(reply), (dir / c.saved_as).string()) << c.label;
        EXPECT_EQ(read_file(dir / c.saved_as), "new content") << c.label;
        EXPECT_EQ(read_file(dir / c.name), "mine") << c.label;
    }

    // Request count before the refused call, to show that nothing is fetched.
    auto asked = server_.requests().size();
    // 252 + 4 = 256 bytes, one past the limit, fails with errno 36 (ENAMETOOLONG) rather than
    // being cut.
    EXPECT_EQ(err_of(host.call("download_file", {{"url", url("/report")},
                                                 {"fileName", std::string(252, 'b') + ".txt"}})),
              "Save failed: File name too long (os error 36)");
    EXPECT_EQ(server_.requests().size(), asked);
    // Each case leaves the user's file plus one download: 2 × 4 = 8 entries.
    EXPECT_EQ(entries(dir).size(), 2 * std::size(cases));
}

// A name with slashes is reduced to its last component. A last component that is empty, "." or
// "..", as in "a/.." and "/", is refused, and so is an embedded NUL, echoed in the error.
TEST_F(DownloadFile, FileNameStaysInsideTheFolder) {
    TempHome home;
    auto dir = home.path() / "Downloads";
    fs::create_directories(dir);
    HostProcess host({}, home.env());
    struct Case {
        std::string file_name;
        std::optional<std::string> saved_as;  // nullopt: refused
    };
    const Case cases[] = {
        {"../../evil.txt", "evil.txt"},
        {"/etc/evil2.txt", "evil2.txt"},
        {"sub/dir/evil3.txt", "evil3.txt"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"a/..", std::nullopt},
        {"/", std::nullopt},
        {std::string("x\0.txt", 6), std::nullopt},
    };
    for (const auto& c : cases) {
        auto reply =
            host.call("download_file", {{"url", url("/report")}, {"fileName", c.file_name}});
        if (c.saved_as) {
            EXPECT_EQ(ok_of(reply), (dir / *c.saved_as).string());
            EXPECT_EQ(read_file(dir / *c.saved_as), "new content");
        } else {
            EXPECT_EQ(err_of(reply), "Invalid file name: " + c.file_name);
        }
    }
    // Everything landed inside Downloads, and nothing was written next to it in HOME.
    EXPECT_EQ(entries(dir), (std::set<std::string>{"evil.txt", "evil2.txt", "evil3.txt"}));
    EXPECT_EQ(entries(home.path()), std::set<std::string>{"Downloads"});
}

// 50 MiB with byte i set to i / 1000, cut to a char, every 1000 bytes; for example, byte 3000
// holds 3. big_ is set before the host fetches "/big".
TEST_F(DownloadFile, LargeFileStreamsToDisk) {
    big_.assign(50 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big_.size(); i += 1000) big_[i] = static_cast<char>(i / 1000);
    TempHome home;
    fs::create_directories(home.path() / "Downloads");
    HostProcess host({}, home.env());
    auto reply = host.call("download_file", {{"url", url("/big")}, {"fileName", "big.bin"}});
    auto target = home.path() / "Downloads" / "big.bin";
    EXPECT_EQ(ok_of(reply), target.string());
    // EXPECT_TRUE on a mismatch reports only the result, where EXPECT_EQ would print both 50 MiB
    // strings.
    EXPECT_TRUE(read_file(target) == big_);
    if (kMeasureMemory) {
        // Below the 50 MiB body, so the host writes as it receives.
        EXPECT_LT(peak_memory_kib(host.pid()), 40 * 1024);
    }
}

// --- save_url_to_file ---

TEST_F(DownloadFile, SaveUrlToFile) {
    // The scripted save answers are used one per call, in order: null cancels, the next three go
    // to the three failing fetches, the fourth to the success, and the last names a folder that
    // does not exist. The error texts here are lower-case and differ from download_file's.
    TempHome home;
    auto dir = home.path() / "chosen";
    write_file(dir / "poster.png", "old");
    std::string chosen = (dir / "poster.png").string();
    std::string elsewhere = (home.path() / "no-such-folder" / "x.png").string();
    // Six answers for the six save calls below.
    json answers = json::array({nullptr, chosen, chosen, chosen, chosen, elsewhere});
    HostProcess host({"--dialogs", dump_json(json{{"save", answers}})}, home.env());
    auto save = [&](const std::string& u) {
        return host.call("save_url_to_file", {{"url", u},
                                              {"defaultFilename", "poster.png"},
                                              {"filterName", "Poster"},
                                              {"filterExtensions", {"png", "jpg"}}});
    };
    // Cancelled: nothing is fetched.
    EXPECT_EQ(ok_of(save(url("/report"))), "");
    // The cancel returns an empty string and makes no request.
    EXPECT_TRUE(server_.requests().empty());
    // The dialog is shown with the default name, the filter name and the extensions joined by
    // commas.
    EXPECT_TRUE(host.wait_for_log("[Host] save dialog: poster.png Poster png,jpg"));

    // An error answer is not saved over the file.
    EXPECT_EQ(err_of(save(url("/missing"))), "fetch failed: HTTP 404 Not Found");
    EXPECT_EQ(err_of(save(url("/broken"))).rfind("read body failed: ", 0), 0u);
    EXPECT_EQ(err_of(save("file:///etc/passwd")).rfind("fetch failed: ", 0), 0u);
    // None of the three failures touched the chosen file.
    EXPECT_EQ(read_file(dir / "poster.png"), "old");
    // No temporary file was left in the chosen folder either.
    EXPECT_EQ(entries(dir), std::set<std::string>{"poster.png"});

    EXPECT_EQ(ok_of(save(url("/report"))), chosen);
    EXPECT_EQ(read_file(dir / "poster.png"), "new content");
    // The save replaced the content under the same name, with no second file.
    EXPECT_EQ(entries(dir), std::set<std::string>{"poster.png"});

    // The answer's folder does not exist, so the write fails with errno 2.
    EXPECT_EQ(err_of(save(url("/report"))), "write failed: No such file or directory (os error 2)");
}

// Saving over a file the user chose used to put a new file in its place: a
// 0600 file came back 0644, hard links lost it, and a FIFO or device picked in
// the dialog was replaced by a regular file.
TEST_F(DownloadFile, SavingOverAFileKeepsWhatItIs) {
    // The answers go in order to a 0600 file, a file with a second hard link, a symlink, a FIFO
    // and a directory. Each regular file must be written in place, while the FIFO and the
    // directory are refused without any request.
    TempHome home;
    auto dir = home.path() / "chosen";
    auto private_file = write_file(dir / "private.png", "old");
    fs::permissions(private_file, fs::perms::owner_read | fs::perms::owner_write);
    auto linked = write_file(dir / "linked.png", "old");
    fs::create_hard_link(linked, dir / "other-name.png");
    auto real = write_file(dir / "real.png", "old");
    fs::create_symlink(real, dir / "shortcut.png");
    auto fifo = (dir / "pipe.png").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // lstat gives the inode of the path itself, so a replaced file would show a new inode.
    auto inode = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_ino;
    };
    auto linked_inode = inode(linked);
    json answers = json::array({private_file, linked, (dir / "shortcut.png").string(), fifo,
                                (dir / "folder-like").string()});
    // Made before the host starts, so it exists by the fifth call.
    fs::create_directories(dir / "folder-like");
    HostProcess host({"--dialogs", dump_json(json{{"save", answers}})}, home.env());
    auto save = [&] {
        return host.call("save_url_to_file", {{"url", url("/report")},
                                              {"defaultFilename", "poster.png"},
                                              {"filterName", "Poster"},
                                              {"filterExtensions", {"png"}}});
    };

    EXPECT_EQ(ok_of(save()), private_file);
    EXPECT_EQ(read_file(private_file), "new content");
    // Masking with perms::all compares only the permission bits, which must still be 0600.
    EXPECT_EQ(fs::status(private_file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(ok_of(save()), linked);
    // The same inode, and the other name sees the new content, so the file was written in place
    // and not replaced.
    EXPECT_EQ(inode(linked), linked_inode);
    EXPECT_EQ(read_file(dir / "other-name.png"), "new content");

    EXPECT_EQ(ok_of(save()), (dir / "shortcut.png").string());
    // The link itself stays a link; the save went through it to its target.
    EXPECT_TRUE(fs::is_symlink(dir / "shortcut.png"));
    EXPECT_EQ(read_file(real), "new content");

    // Not a file: refused before anything is fetched, and left as it was.
    std::size_t requests = server_.requests().size();
    EXPECT_EQ(err_of(save()), "write failed: not a regular file");
    EXPECT_TRUE(fs::is_fifo(fifo));
    // errno 21 is EISDIR, from trying to open the directory for writing.
    EXPECT_EQ(err_of(save()), "write failed: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(dir / "folder-like"));
    // Equal counts mean that neither the FIFO nor the directory caused a fetch.
    EXPECT_EQ(server_.requests().size(), requests);
    // No temporary file is left behind.
    EXPECT_EQ(entries(dir),
              (std::set<std::string>{"private.png", "linked.png", "other-name.png", "real.png",
                                     "shortcut.png", "pipe.png", "folder-like"}));
}

}  // namespace
}  // namespace quorvik::test
