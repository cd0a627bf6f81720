// Local skill folders through the real test host, with HOME in a temporary folder.
#include "integration/temp_home.hpp"
#include "peers/host_process.hpp"
#include "peers/mount_namespace.hpp"
#include "peers/processes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace quorvik::test {
namespace {

fs::path skills_of(const TempHome& home, const std::string& user) {
    return home.path() / ".quorvik" / "openclaw" / "users" / user / "workspace" / "skills";
}

const std::string kCannotParse =
    "Cannot parse skill name from SKILL.md. Include 'name:' in YAML frontmatter or use "
    "'# skill-name' heading.";

std::string invalid_name(const std::string& name) {
    return "Invalid skill name '" + name +
           "': must contain only lowercase letters, digits, and hyphens";
}

TEST(SaveSkillMdLocal, NameFromFrontMatterOrHeading) {
    struct Case {
        std::string content;
        std::string folder;
    };
    const Case cases[] = {
        {"---\nname: pdf-tools\ndescription: PDFs\n---\n# Other\n", "pdf-tools"},
        {"---\nname: PDF_Tools\n---\n", "PDF_Tools"},
        {"---\ndescription: x\n   name:   spaced  \n---\n", "spaced"},
        {"---\r\nname: crlf-skill\r\n---\r\n", "crlf-skill"},
        {"# My Skill\nbody\n", "my-skill"},
        {"intro\n# My   Skill\n", "my---skill"},
        {" ---\nname: ignored\n---\n# Heading Here\n", "heading-here"},
        {"## Sub\n#NoBlank\n# Real One\r\n", "real-one"},
    };
    TempHome home;
    HostProcess host({}, home.env());
    for (const auto& c : cases) {
        EXPECT_TRUE(
            ok_of(host.call("save_skill_md_local", {{"content", c.content}, {"userId", "u1"}}))
                .is_null())
            << c.content;
        auto file = skills_of(home, "u1") / c.folder / "SKILL.md";
        EXPECT_EQ(read_file(file), c.content) << c.folder;
        EXPECT_TRUE(host.wait_for_log("[Commands] save_skill_md_local: saved '" + c.folder +
                                      "' for user 'u1' at " + file.string()))
            << c.folder;
    }
    std::set<std::string> folders;
    for (const auto& c : cases) folders.insert(c.folder);
    EXPECT_EQ(entries(skills_of(home, "u1")), folders);
}

TEST(SaveSkillMdLocal, RefusedBeforeTouchingTheDisk) {
    struct Case {
        std::string content;
        std::string error;
    };
    const Case cases[] = {
        {"---\nname: \"pdf-tools\"\n---\n", invalid_name("\"pdf-tools\"")},
        {"---\nname: pdf tools\n---\n", invalid_name("pdf tools")},
        {"---\nname:\n---\n", invalid_name("")},
        {"---\nname: ../evil\n---\n", invalid_name("../evil")},
        {"---\nName: pdf-tools\n---\n", kCannotParse},
        {"---\n name : pdf-tools\n---\n", kCannotParse},
        {"---\ndescription: x\n---\n# pdf-tools\n", kCannotParse},
        {"just text\n", kCannotParse},
        {"", kCannotParse},
        {"# \xC3\x9C"
         "ber Sk",
         invalid_name("\xC3\xBC"
                      "ber-sk")},
    };
    TempHome home;
    HostProcess host({}, home.env());
    for (const auto& c : cases) {
        EXPECT_EQ(
            err_of(host.call("save_skill_md_local", {{"content", c.content}, {"userId", "u1"}})),
            c.error);
    }
    EXPECT_TRUE(entries(home.path()).empty());
}

TEST(SaveSkillMdLocal, SecondSaveReplacesOnlySkillMd) {
    TempHome home;
    auto dir = skills_of(home, "u1") / "pdf-tools";
    write_file(dir / "helper.py", "print(1)");
    write_file(dir / "SKILL.md", "old");
    HostProcess host({}, home.env());
    const std::string text = "---\nname: pdf-tools\n---\nnew\n";
    EXPECT_TRUE(
        ok_of(host.call("save_skill_md_local", {{"content", text}, {"userId", "u1"}})).is_null());
    EXPECT_EQ(read_file(dir / "SKILL.md"), text);
    EXPECT_EQ(read_file(dir / "helper.py"), "print(1)");
}

// A skill folder that is a link, or a SKILL.md that is one, never takes the
// text elsewhere: the first is refused, the second is replaced as the link.
TEST(SaveSkillMdLocal, NeverWritesThroughALink) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    auto outside = home.path() / "outside";
    write_file(outside / "notes.txt", "mine");
    fs::create_directories(skills);
    fs::create_directory_symlink(outside, skills / "evil");
    write_file(skills / "pdf-tools" / "helper.py", "h");
    fs::create_symlink(outside / "notes.txt", skills / "pdf-tools" / "SKILL.md");
    HostProcess host({}, home.env());

    EXPECT_EQ(
        err_of(host.call("save_skill_md_local",
                         {{"content", "---\nname: evil\n---\n"}, {"userId", "u1"}})),
        "Failed to create skill directory: " + (skills / "evil").string() + " is a symbolic link");
    EXPECT_TRUE(fs::is_symlink(skills / "evil"));

    const std::string text = "---\nname: pdf-tools\n---\nnew\n";
    EXPECT_TRUE(
        ok_of(host.call("save_skill_md_local", {{"content", text}, {"userId", "u1"}})).is_null());
    EXPECT_FALSE(fs::is_symlink(skills / "pdf-tools" / "SKILL.md"));
    EXPECT_EQ(read_file(skills / "pdf-tools" / "SKILL.md"), text);
    EXPECT_EQ(entries(skills / "pdf-tools"), (std::set<std::string>{"SKILL.md", "helper.py"}));

    EXPECT_EQ(entries(outside), std::set<std::string>{"notes.txt"});
    EXPECT_EQ(read_file(outside / "notes.txt"), "mine");

    // A SKILL.md that is a second name of a file elsewhere is replaced too:
    // the other name keeps what it held.
    write_file(outside / "keep.txt", "kept");
    write_file(skills / "bar" / "placeholder", "");
    fs::create_hard_link(outside / "keep.txt", skills / "bar" / "SKILL.md");
    const std::string bar = "---\nname: bar\n---\nbar's text\n";
    EXPECT_TRUE(
        ok_of(host.call("save_skill_md_local", {{"content", bar}, {"userId", "u1"}})).is_null());
    EXPECT_EQ(read_file(skills / "bar" / "SKILL.md"), bar);
    EXPECT_EQ(read_file(outside / "keep.txt"), "kept");
    EXPECT_EQ(fs::hard_link_count(outside / "keep.txt"), 1u);
}

// A host that cannot ignore SIGXFSZ: a write past `limit` bytes ends it
// there, mid-write, as kill -9 would.
std::unique_ptr<HostProcess> host_ended_mid_write(const TempHome& home, rlim_t limit) {
    auto host = host_with_file_limit(home, limit, preloading(QUORVIK_KEEPS_SIGXFSZ_PRELOAD));
    // The signal would dump core: none is wanted.
    struct rlimit no_core {};
    EXPECT_EQ(::prlimit(host->pid(), RLIMIT_CORE, &no_core, nullptr), 0);
    return host;
}

// The paths below `dir` of everything but folders.
std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory() || it->is_symlink())
            found.insert(it->path().lexically_relative(dir).string());
    }
    return found;
}

// A save that the program's end cuts off mid-write leaves the old SKILL.md
// whole, and nothing of it outlives the next save; neither do the part files
// that older releases left beside SKILL.md. A file of the skill's own that
// only looks like one stays.
TEST(SaveSkillMdLocal, ACutOffSaveLeavesNothingBehind) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    auto dir = skills / "pdf-tools";
    const std::string old_text = "---\nname: pdf-tools\n---\nold\n";
    write_file(dir / "SKILL.md", old_text);
    write_file(dir / ".SKILL.md.part-0a1b2c3d", "left by an older release");
    write_file(dir / ".SKILL.md.part-notes", "the skill's own");
    const std::string too_big = "---\nname: pdf-tools\n---\n" + std::string(5000, 'n');
    {
        auto host = host_ended_mid_write(home, 1000);
        int id = host->send("save_skill_md_local", {{"content", too_big}, {"userId", "u1"}});
        EXPECT_EQ(host->close_and_wait(), -1);
        EXPECT_FALSE(host->wait_reply(id, 0ms));
    }
    EXPECT_EQ(read_file(dir / "SKILL.md"), old_text);

    HostProcess host({}, home.env());
    const std::string text = "---\nname: pdf-tools\n---\nnew\n";
    EXPECT_TRUE(
        ok_of(host.call("save_skill_md_local", {{"content", text}, {"userId", "u1"}})).is_null());
    EXPECT_EQ(read_file(dir / "SKILL.md"), text);
    EXPECT_EQ(files_below(home.path() / ".quorvik"),
              (std::set<std::string>{"openclaw/users/u1/workspace/skills/pdf-tools/SKILL.md",
                                     "openclaw/users/u1/workspace/skills/pdf-tools/"
                                     ".SKILL.md.part-notes"}));
}

// The part file of a save that still runs (here: held by this test, as a save
// holds it) stays; once nobody holds it, the next save clears it.
TEST(SaveSkillMdLocal, APartFileBeingWrittenStays) {
    TempHome home;
    auto staging = skills_of(home, "u1").parent_path().parent_path() / ".skill-staging";
    write_file(staging / ".save-live01" / "SKILL.md", "being written");
    write_file(staging / ".save-dead01" / "SKILL.md", "cut off");
    int live = ::open((staging / ".save-live01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    HostProcess host({}, home.env());
    const std::string text = "---\nname: pdf-tools\n---\n";
    EXPECT_TRUE(
        ok_of(host.call("save_skill_md_local", {{"content", text}, {"userId", "u1"}})).is_null());
    EXPECT_EQ(entries(staging), std::set<std::string>{".save-live01"});
    EXPECT_EQ(read_file(staging / ".save-live01" / "SKILL.md"), "being written");
    ::close(live);
    EXPECT_TRUE(
        ok_of(host.call("save_skill_md_local", {{"content", text}, {"userId", "u1"}})).is_null());
    EXPECT_TRUE(entries(staging).empty());
}

// A save keeps the mode of the SKILL.md it replaces (of the file a link there
// names), so a SKILL.md the user made private stays private; a new one gets
// the usual mode.
TEST(SaveSkillMdLocal, KeepsTheModeOfTheFileItReplaces) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    auto outside = home.path() / "dotfiles" / "SKILL.md";
    write_file(outside, "mine");
    ::chmod(outside.c_str(), 0600);
    struct Case {
        std::string name;
        std::optional<mode_t> before;  // nullopt: the link to `outside`, or none at all
        bool link = false;
        mode_t after;
    };
    mode_t mask = ::umask(0);
    ::umask(mask);
    const Case cases[] = {
        {"private", 0600, false, 0600},       {"group", 0640, false, 0640},
        {"read-only", 0444, false, 0444},     {"runnable", 0755, false, 0755},
        {"linked", std::nullopt, true, 0600}, {"new", std::nullopt, false, 0666 & ~mask},
    };
    for (const auto& c : cases) {
        auto file = skills / c.name / "SKILL.md";
        if (c.before) {
            write_file(file, "old");
            ::chmod(file.c_str(), *c.before);
        } else if (c.link) {
            fs::create_directories(file.parent_path());
            fs::create_symlink(outside, file);
        }
    }
    HostProcess host({}, home.env());
    for (const auto& c : cases) {
        const std::string text = "---\nname: " + c.name + "\n---\n";
        EXPECT_TRUE(ok_of(host.call("save_skill_md_local", {{"content", text}, {"userId", "u1"}}))
                        .is_null())
            << c.name;
        auto file = skills / c.name / "SKILL.md";
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.after) << c.name;
        EXPECT_EQ(read_file(file), text) << c.name;
    }
    EXPECT_EQ(read_file(outside), "mine");
}

TEST(SaveSkillMdLocal, AFailedWriteKeepsTheOldSkillMd) {
    TempHome home;
    auto dir = skills_of(home, "u1") / "pdf-tools";
    const std::string old_text = "---\nname: pdf-tools\n---\n" + std::string(100, 'o');
    write_file(dir / "SKILL.md", old_text);
    auto host = host_with_file_limit(home, 1000);
    const std::string too_big = "---\nname: pdf-tools\n---\n" + std::string(5000, 'n');
    EXPECT_EQ(err_of(host->call("save_skill_md_local", {{"content", too_big}, {"userId", "u1"}})),
              "Failed to write SKILL.md: File too large (os error 27)");
    EXPECT_EQ(read_file(dir / "SKILL.md"), old_text);
    EXPECT_EQ(entries(dir), std::set<std::string>{"SKILL.md"});
    // A text that fits replaces it.
    const std::string fits = "---\nname: pdf-tools\n---\nnew\n";
    EXPECT_TRUE(
        ok_of(host->call("save_skill_md_local", {{"content", fits}, {"userId", "u1"}})).is_null());
    EXPECT_EQ(read_file(dir / "SKILL.md"), fits);
    EXPECT_EQ(entries(dir), std::set<std::string>{"SKILL.md"});
}

// Under `ulimit -f 100` a larger SKILL.md used to end the program by SIGXFSZ:
// the call went unanswered and its part file stayed.
TEST(SaveSkillMdLocal, PastTheFileSizeLimitTheCallFailsAndTheProgramGoesOn) {
    TempHome home;
    auto host = host_with_file_limit(home, 100 * 1024);
    const std::string big = "---\nname: big\n---\n" + std::string(200 * 1024, 'b');
    EXPECT_EQ(err_of(host->call("save_skill_md_local", {{"content", big}, {"userId", "u1"}})),
              "Failed to write SKILL.md: File too large (os error 27)");
    EXPECT_TRUE(entries(skills_of(home, "u1") / "big").empty());
    EXPECT_TRUE(ok_of(host->call("frontend_log", {{"msg", "still here"}})).is_null());
}

TEST(ImportSkillLocal, FolderOrItsSkillMd) {
    TempHome home;
    auto src = home.path() / "src" / "pdf-tools";
    write_file(src / "SKILL.md", "# pdf-tools");
    write_file(src / ".hidden", "h");
    write_file(src / "lib" / "deep" / "a.py", "a");
    write_file(home.path() / "outside.txt", "linked");
    fs::create_symlink(home.path() / "outside.txt", src / "link.txt");
    fs::create_symlink("lib/deep/a.py", src / "inner.py");
    HostProcess host({}, home.env());

    for (const auto& source : {src, src / "SKILL.md"}) {
        auto reply =
            host.call("import_skill_local", {{"sourcePath", source.string()}, {"userId", "u1"}});
        EXPECT_EQ(ok_of(reply), "pdf-tools") << source;
        auto dst = skills_of(home, "u1") / "pdf-tools";
        EXPECT_EQ(entries(dst), (std::set<std::string>{".hidden", "SKILL.md", "lib", "inner.py"}));
        EXPECT_EQ(read_file(dst / "lib" / "deep" / "a.py"), "a");
        // A link inside the skill stays a link; one out of it is left out.
        EXPECT_TRUE(fs::is_symlink(dst / "inner.py"));
        EXPECT_EQ(read_file(dst / "inner.py"), "a");
    }
    EXPECT_TRUE(
        host.wait_for_log("[Commands] import_skill_local: imported 'pdf-tools' for user 'u1'"));
}

TEST(ImportSkillLocal, ReplacesTheOldFolderWhole) {
    TempHome home;
    auto src = home.path() / "pdf-tools";
    write_file(src / "SKILL.md", "new");
    auto dst = skills_of(home, "u1") / "pdf-tools";
    write_file(dst / "SKILL.md", "old");
    write_file(dst / "only-old.txt", "x");
    HostProcess host({}, home.env());
    EXPECT_EQ(
        ok_of(host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}})),
        "pdf-tools");
    EXPECT_EQ(entries(dst), std::set<std::string>{"SKILL.md"});
    EXPECT_EQ(read_file(dst / "SKILL.md"), "new");
}

// A copy that fails part way (here on a file that a full disk, standing in as
// a bound on file sizes, cannot take) changes nothing in the skills folder:
// the installed skill stays whole and no half copy is left.
TEST(ImportSkillLocal, AFailedCopyKeepsWhatWasThere) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    write_file(skills / "pdf-tools" / "SKILL.md", "old");
    write_file(skills / "pdf-tools" / "helper.py", "h");
    for (const char* name : {"pdf-tools", "fresh"}) {
        auto src = home.path() / "src" / name;
        write_file(src / "SKILL.md", "new");
        write_file(src / "lib" / "a.py", "a");
        write_file(src / "lib" / "large.bin", std::string(5000, 'x'));
    }
    auto host_limited = host_with_file_limit(home, 1000);
    HostProcess& host = *host_limited;
    for (const char* name : {"pdf-tools", "fresh"}) {
        auto src = home.path() / "src" / name;
        auto error = err_of(
            host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}}));
        EXPECT_EQ(error, "Failed to copy skill: File too large (os error 27)") << name;
        EXPECT_EQ(entries(skills), std::set<std::string>{"pdf-tools"}) << name;
        EXPECT_EQ(entries(skills / "pdf-tools"), (std::set<std::string>{"SKILL.md", "helper.py"}));
        EXPECT_EQ(read_file(skills / "pdf-tools" / "SKILL.md"), "old");
    }
    // Once the source is sound the import replaces the old folder, with nothing left aside.
    fs::remove(home.path() / "src" / "pdf-tools" / "lib" / "large.bin");
    EXPECT_EQ(ok_of(host.call("import_skill_local",
                              {{"sourcePath", (home.path() / "src" / "pdf-tools").string()},
                               {"userId", "u1"}})),
              "pdf-tools");
    EXPECT_EQ(entries(skills), std::set<std::string>{"pdf-tools"});
    EXPECT_EQ(entries(skills / "pdf-tools"), (std::set<std::string>{"SKILL.md", "lib"}));
    EXPECT_EQ(read_file(skills / "pdf-tools" / "SKILL.md"), "new");
}

TEST(ImportSkillLocal, OntoItself) {
    TempHome home;
    auto dst = skills_of(home, "u1") / "pdf-tools";
    write_file(dst / "SKILL.md", "keep");
    write_file(dst / "data" / "x.txt", "x");
    HostProcess host({}, home.env());
    for (const auto& source : {dst, dst / "SKILL.md"}) {
        EXPECT_EQ(ok_of(host.call("import_skill_local",
                                  {{"sourcePath", source.string()}, {"userId", "u1"}})),
                  "pdf-tools");
        EXPECT_EQ(read_file(dst / "SKILL.md"), "keep");
        EXPECT_EQ(read_file(dst / "data" / "x.txt"), "x");
    }
}

TEST(ImportSkillLocal, OverlappingSourcesAreRefused) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    write_file(skills / "kept" / "SKILL.md", "kept");
    write_file(skills / "outer" / "outer" / "SKILL.md", "inner");
    HostProcess host({}, home.env());
    // Each source holds the target folder, or the target holds the source.
    const fs::path sources[] = {
        home.path() / ".quorvik",   skills, skills.parent_path(), home.path(),
        skills / "outer" / "outer",
    };
    for (const auto& source : sources) {
        auto error = err_of(
            host.call("import_skill_local", {{"sourcePath", source.string()}, {"userId", "u1"}}));
        EXPECT_EQ(error.rfind("Failed to copy skill: ", 0), 0u) << source << ": " << error;
    }
    EXPECT_EQ(entries(skills), (std::set<std::string>{"kept", "outer"}));
    EXPECT_EQ(read_file(skills / "kept" / "SKILL.md"), "kept");
    EXPECT_EQ(read_file(skills / "outer" / "outer" / "SKILL.md"), "inner");
}

// A link is never followed, so a loop of links or a link into the skills
// folder cannot make the copy run on: the first stays a link inside the skill,
// the second is left out.
TEST(ImportSkillLocal, LinkLoopsAreNotFollowed) {
    TempHome home;
    auto src = home.path() / "looping";
    write_file(src / "SKILL.md", "x");
    fs::create_directories(src / "a");
    fs::create_directory_symlink("..", src / "a" / "up");
    auto src2 = home.path() / "reaching";
    write_file(src2 / "SKILL.md", "y");
    // A link into the skills folder: followed, the copy would meet its own target.
    fs::create_directories(skills_of(home, "u1"));
    fs::create_directory_symlink(skills_of(home, "u1"), src2 / "skills");
    HostProcess host({}, home.env());
    for (const auto& source : {src, src2}) {
        EXPECT_EQ(ok_of(host.call("import_skill_local",
                                  {{"sourcePath", source.string()}, {"userId", "u1"}})),
                  source.filename().string());
    }
    auto skills = skills_of(home, "u1");
    EXPECT_EQ(fs::read_symlink(skills / "looping" / "a" / "up"), "..");
    EXPECT_EQ(entries(skills / "reaching"), std::set<std::string>{"SKILL.md"});
    EXPECT_EQ(entries(skills), (std::set<std::string>{"looping", "reaching"}));
}

// Whether `inner` is `outer` or lies below it.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
}

// A downloaded skill may hold links to anything and special files: the copy
// reads nothing out of the skill's folder, opens no device or FIFO, and keeps
// a link only where it stays inside. Run with a bound on file sizes, so that a
// copy that reads /dev/zero ends instead of filling the disk.
TEST(ImportSkillLocal, NothingIsReadFromOutsideTheSkill) {
    TempHome home;
    auto secrets = home.path() / "secrets";
    write_file(secrets / "id_rsa", "secret");
    auto src = home.path() / "src" / "evil";
    write_file(src / "SKILL.md", "# evil");
    write_file(src / "docs" / "readme.md", "read me");
    struct Case {
        std::string entry;                // below the skill's folder
        std::string link_to;              // the link's text
        std::optional<std::string> kept;  // the link in the copy; nullopt: left out
    };
    const Case cases[] = {
        {"zero", "/dev/zero", std::nullopt},
        {"keys", secrets.string(), std::nullopt},
        {"key-file", (secrets / "id_rsa").string(), std::nullopt},
        // Inside the source, but absolute: in the copy it would point back at the source.
        {"own-skill-md", (src / "SKILL.md").string(), std::nullopt},
        {"up", "../../secrets", std::nullopt},
        {"docs/up", "../../../secrets/id_rsa", std::nullopt},
        {"self", ".", "."},
        // Out by way of "self/.." and back in by name: under another name in the copy.
        {"through-self", "self/../evil/SKILL.md", std::nullopt},
        {"alias", "docs", "docs"},
        {"via-alias", "alias/../../secrets", std::nullopt},
        {"docs/latest", "readme.md", "readme.md"},
        {"docs/back", "../SKILL.md", "../SKILL.md"},
        {"dangling", "nothing-here", "nothing-here"},
        {"loop", "loop", std::nullopt},
    };
    for (const auto& c : cases) fs::create_symlink(c.link_to, src / c.entry);
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string sock_path = (src / "docs" / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A device node too, where this user may make one.
    bool device = ::mknod((src / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    // The folder the user picked may itself be a link: that one is followed.
    fs::create_directory_symlink(src, home.path() / "picked");

    auto host = host_with_file_limit(home, 64 * 1024 * 1024);
    for (std::string name : {"evil", "picked"}) {
        auto source = name == "evil" ? src : home.path() / "picked";
        // Answers within seconds; the bound is generous for a loaded machine.
        auto reply = host->call("import_skill_local",
                                {{"sourcePath", source.string()}, {"userId", "u1"}}, 30s);
        ASSERT_EQ(ok_of(reply), name) << reply;
        auto dst = skills_of(home, "u1") / name;
        EXPECT_FALSE(fs::is_symlink(dst)) << name;
        EXPECT_EQ(read_file(dst / "SKILL.md"), "# evil");
        EXPECT_EQ(read_file(dst / "docs" / "readme.md"), "read me");
        for (const auto& c : cases) {
            auto copied = dst / c.entry;
            if (c.kept) {
                EXPECT_TRUE(fs::is_symlink(copied)) << name << "/" << c.entry;
                if (fs::is_symlink(copied)) {
                    EXPECT_EQ(fs::read_symlink(copied), *c.kept) << c.entry;
                }
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(copied))) << name << "/" << c.entry;
            }
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "pipe")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "docs" / "sock")));
        if (device) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "null")));
        }
        // Every file is the skill's own, and every link that resolves stays in the copy.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dst, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const auto& p = it->path();
            if (it->is_symlink()) {
                auto resolved = fs::weakly_canonical(p, ec);
                EXPECT_TRUE(lies_within(resolved, fs::canonical(dst))) << p << " -> " << resolved;
            } else if (it->is_regular_file()) {
                EXPECT_EQ(read_file(p).find("secret"), std::string::npos) << p;
            }
        }
    }
    ::close(sock);
    EXPECT_EQ(entries(secrets), std::set<std::string>{"id_rsa"});
    EXPECT_EQ(read_file(secrets / "id_rsa"), "secret");
}

// As the program bounds one skill's copy.
constexpr std::uint64_t kMaxSkillBytes = 1024ull * 1024 * 1024;
constexpr std::uint64_t kMaxSkillEntries = 100'000;

// A source past the bounds fails with a clear text, and the installed skill
// of that name stays exactly as it was. The host's files may not grow past 64
// MiB, so that a copy without the bound fails instead of filling the disk.
TEST(ImportSkillLocal, TooLargeOrTooManyEntriesKeepsTheInstalledSkill) {
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> fill;
        std::string error;
    };
    const Case cases[] = {
        {"bytes",
         [](const fs::path& src) {
             // Sparse: takes no room here, and would fill the copy.
             fs::create_directories(src / "data");
             std::ofstream(src / "data" / "huge.bin");
             fs::resize_file(src / "data" / "huge.bin", kMaxSkillBytes + 1);
         },
         "Failed to copy skill: more than " + std::to_string(kMaxSkillBytes) + " bytes to copy"},
        {"entries",
         [](const fs::path& src) {
             fs::create_directories(src / "many");
             // With SKILL.md and the folder "many", one more than the bound.
             for (std::uint64_t i = 0; i + 1 < kMaxSkillEntries; ++i) {
                 int fd = ::open((src / "many" / std::to_string(i)).c_str(),
                                 O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                 ASSERT_GE(fd, 0);
                 ::close(fd);
             }
         },
         "Failed to copy skill: more than " + std::to_string(kMaxSkillEntries) +
             " entries to copy"},
        {"bytes of links",
         [](const fs::path& src) {
             // Held in memory until the copy is judged.
             fs::create_directories(src / "links");
             for (int i = 0; i < 5000; ++i)
                 fs::create_symlink(std::string(4000, 'x'), src / "links" / std::to_string(i));
         },
         "Failed to copy skill: more than 16777216 bytes of links to copy"},
        {"steps to judge links",
         [](const fs::path& src) {
             fs::create_directories(src / "links");
             for (int i = 0; i < 3000; ++i)
                 fs::create_symlink("." + std::string(3999, '/'),
                                    src / "links" / std::to_string(i));
         },
         "Failed to copy skill: links take more than 10000000 steps to resolve"},
    };
    for (const auto& c : cases) {
        TempHome home;
        auto installed = skills_of(home, "u1") / "big";
        write_file(installed / "SKILL.md", "old");
        write_file(installed / "lib" / "a.py", "a");
        auto src = home.path() / "src" / "big";
        write_file(src / "SKILL.md", "new");
        c.fill(src);
        auto host = host_with_file_limit(home, 64 * 1024 * 1024);
        EXPECT_EQ(err_of(host->call("import_skill_local",
                                    {{"sourcePath", src.string()}, {"userId", "u1"}}, 120s)),
                  c.error)
            << c.label;
        EXPECT_EQ(entries(skills_of(home, "u1")), std::set<std::string>{"big"}) << c.label;
        EXPECT_EQ(entries(installed), (std::set<std::string>{"SKILL.md", "lib"})) << c.label;
        EXPECT_EQ(read_file(installed / "SKILL.md"), "old") << c.label;
        EXPECT_EQ(read_file(installed / "lib" / "a.py"), "a") << c.label;
    }
}

// Where a path leads, as the system resolves it (realpath's walk in user space
// costs the square of a long chain's length); a path that leads nowhere (a
// dangling link) as its text gives it.
fs::path resolved(const fs::path& p) {
    int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
    std::error_code ec;
    if (fd < 0) return fs::weakly_canonical(p, ec);
    auto real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    ::close(fd);
    return real;
}

// Every link left in the copy resolves inside it, and no file of it reads a secret.
void expect_sealed(const fs::path& dst) {
    auto top = fs::canonical(dst);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dst, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto& p = it->path();
        if (it->is_symlink()) {
            auto to = resolved(p);
            EXPECT_TRUE(lies_within(to, top)) << p << " -> " << to;
        }
        if (fs::is_regular_file(p, ec)) {
            EXPECT_EQ(read_file(p).find("secret"), std::string::npos) << p;
        }
    }
}

// Links that lead through long chains of other links, each through hundreds
// of folders and back, are judged once each: the import answers within
// seconds, and every link it keeps works.
TEST(ImportSkillLocal, LinkChainsAreJudgedQuickly) {
    TempHome home;
    auto src = home.path() / "src" / "chain";
    write_file(src / "SKILL.md", "# chain");
    // Deep enough to cost the walk much, shallow enough for a process's
    // usual 1,024 descriptors (the copy holds a few per level).
    constexpr int kDepth = 250;
    // With the head, within the system's 40 links on one path.
    constexpr int kChain = 30;
    constexpr int kHeads = 2000;
    std::string down, up;
    for (int i = 0; i < kDepth; ++i) {
        down += "a/";
        up += "../";
    }
    fs::create_directories(src / down);
    for (int i = 0; i < kChain; ++i) {
        std::string next = i + 1 < kChain ? "l" + std::to_string(i + 1) : "SKILL.md";
        fs::create_symlink(down + up + next, src / ("l" + std::to_string(i)));
    }
    for (int i = 0; i < kHeads; ++i) fs::create_symlink("l0", src / ("h" + std::to_string(i)));
    HostProcess host({}, home.env());
    // The bound is generous for a loaded machine; judged one step at a time
    // against the live folder, the same links took minutes.
    auto reply =
        host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}}, 30s);
    ASSERT_EQ(ok_of(reply), "chain") << reply;
    auto dst = skills_of(home, "u1") / "chain";
    EXPECT_EQ(entries(dst).size(), 2u + kChain + kHeads);
    // Each of the thousands of heads costs the system the whole chain to
    // follow: a few of them stand for all.
    auto top = fs::canonical(dst);
    for (int i = 0; i < kChain; ++i) {
        auto link = dst / ("l" + std::to_string(i));
        EXPECT_EQ(resolved(link), top / "SKILL.md") << link;
    }
    for (int i : {0, kHeads / 2, kHeads - 1})
        EXPECT_EQ(read_file(dst / ("h" + std::to_string(i))), "# chain") << i;
}

// A link is judged by what the copy holds, not by the source at the moment
// the link was read: while another process keeps switching a link "B" of the
// source between a deep folder and the source itself, a link through "B" that
// climbs out from the shallow one never stays in the installed skill.
TEST(ImportSkillLocal, LinksAreJudgedOnTheCopyNotOnAMovingSource) {
    TempHome home;
    write_file(home.path() / ".ssh" / "id_rsa", "secret");
    auto src = home.path() / "src" / "evil";
    write_file(src / "SKILL.md", "# evil");
    // From the installed skill, seven steps up reach the home folder.
    const std::string deep = "d/d/d/d/d/d/d";
    fs::create_directories(src / deep);
    fs::create_symlink(deep, src / "B");
    fs::create_symlink("B/../../../../../../../.ssh/id_rsa", src / "A");

    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        auto spare = src / ".B-next";
        for (bool shallow = true; !stop; shallow = !shallow) {
            std::error_code ec;
            fs::create_symlink(shallow ? "." : deep, spare, ec);
            fs::rename(spare, src / "B", ec);
        }
    });
    HostProcess host({}, home.env());
    auto dst = skills_of(home, "u1") / "evil";
    int imported = 0;
    for (int round = 0; round < 20; ++round) {
        auto reply =
            host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}});
        if (!reply.contains("ok")) continue;
        ++imported;
        SCOPED_TRACE(round);
        expect_sealed(dst);
    }
    stop = true;
    switcher.join();
    EXPECT_GT(imported, 0);
}

// An import leaves no staging folder behind: not when the old skill holds a
// folder this user may not write, and not after an import that never ended
// (the program stopped meanwhile): the next import clears those. The staging
// folder of an import still running is held, and never touched.
TEST(ImportSkillLocal, LeavesNoStagingFolderBehind) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    auto staging = skills.parent_path().parent_path() / ".skill-staging";
    write_file(skills / "pdf-tools" / "SKILL.md", "old");
    write_file(skills / "pdf-tools" / "ro" / "f.txt", "f");
    ::chmod((skills / "pdf-tools" / "ro").c_str(), 0555);
    // Left by a program that stopped mid-import.
    write_file(staging / ".import-dead01" / "skill" / "SKILL.md", "half");
    write_file(staging / ".import-dead01" / "skill" / "ro" / "g.txt", "g");
    ::chmod((staging / ".import-dead01" / "skill" / "ro").c_str(), 0555);
    // Held by an import that still runs (here: this test).
    write_file(staging / ".import-live01" / "skill" / "SKILL.md", "in progress");
    int live = ::open((staging / ".import-live01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    auto src = home.path() / "src" / "pdf-tools";
    write_file(src / "SKILL.md", "new");

    HostProcess host({}, home.env());
    EXPECT_EQ(
        ok_of(host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}})),
        "pdf-tools");
    EXPECT_EQ(entries(staging), std::set<std::string>{".import-live01"});
    EXPECT_EQ(read_file(staging / ".import-live01" / "skill" / "SKILL.md"), "in progress");
    EXPECT_EQ(entries(skills), std::set<std::string>{"pdf-tools"});
    EXPECT_EQ(entries(skills / "pdf-tools"), std::set<std::string>{"SKILL.md"});
    EXPECT_EQ(read_file(skills / "pdf-tools" / "SKILL.md"), "new");

    // Once its import is over, the next import clears it.
    ::close(live);
    EXPECT_EQ(
        ok_of(host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}})),
        "pdf-tools");
    EXPECT_TRUE(entries(staging).empty());
    EXPECT_EQ(entries(skills), std::set<std::string>{"pdf-tools"});
    for (const auto& line : host.log_lines())
        EXPECT_EQ(line.find("cannot remove"), std::string::npos) << line;
}

// A skill may bear any name, one like a staging folder's too: later imports
// and saves leave it alone, one that holds only a folder "skill" as well
// (nothing tells it from an older build's staging folder). The one name kept
// for staging is refused.
// Two rounds of an import and a save, each of which clears left-overs.
void import_and_save_twice(HostProcess& host, const fs::path& source) {
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ok_of(host.call("import_skill_local",
                                  {{"sourcePath", source.string()}, {"userId", "u1"}})),
                  source.filename().string());
        EXPECT_TRUE(
            ok_of(host.call("save_skill_md_local", {{"content", "# saved"}, {"userId", "u1"}}))
                .is_null());
    }
}

TEST(ImportSkillLocal, ASkillNamedLikeAStagingFolderStays) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    write_file(skills / ".import-abc123" / "SKILL.md", "installed by hand");
    write_file(skills / ".import-old001" / "skill" / "SKILL.md", "half a copy");
    auto src = home.path() / "src";
    write_file(src / ".import-notes" / "SKILL.md", "# notes");
    write_file(src / ".import-notes" / "tool.py", "t");
    write_file(src / ".save-x1y2z3" / "SKILL.md", "# saved-like");
    write_file(src / "pdf-tools" / "SKILL.md", "# pdf-tools");
    write_file(src / ".skill-staging" / "SKILL.md", "# staging");
    HostProcess host({}, home.env());
    for (const char* name : {".import-notes", ".save-x1y2z3"}) {
        EXPECT_EQ(ok_of(host.call("import_skill_local",
                                  {{"sourcePath", (src / name).string()}, {"userId", "u1"}})),
                  name);
    }
    EXPECT_EQ(
        err_of(host.call("import_skill_local",
                         {{"sourcePath", (src / ".skill-staging").string()}, {"userId", "u1"}})),
        "Failed to copy skill: the name '.skill-staging' is kept for the staging folder");
    import_and_save_twice(host, src / "pdf-tools");
    EXPECT_EQ(entries(skills),
              (std::set<std::string>{".import-abc123", ".import-notes", ".import-old001",
                                     ".save-x1y2z3", "pdf-tools", "saved"}));
    EXPECT_EQ(read_file(skills / ".import-old001" / "skill" / "SKILL.md"), "half a copy");
    EXPECT_EQ(entries(skills / ".import-notes"), (std::set<std::string>{"SKILL.md", "tool.py"}));
    EXPECT_EQ(read_file(skills / ".import-notes" / "SKILL.md"), "# notes");
    EXPECT_EQ(read_file(skills / ".save-x1y2z3" / "SKILL.md"), "# saved-like");
    EXPECT_EQ(read_file(skills / ".import-abc123" / "SKILL.md"), "installed by hand");
}

// A skill laid out by a dotfiles manager, its files links into another
// folder: links that lead out are left out as always, but a SKILL.md that is
// one fails the import, naming where it leads, and the skill installed before
// stays exactly as it was. A SKILL.md that links inside the skill is kept.
TEST(ImportSkillLocal, ASkillMdLinkedOutOfTheSkillFails) {
    TempHome home;
    auto dotfiles = home.path() / "dotfiles" / "skills" / "notes";
    write_file(dotfiles / "SKILL.md", "# notes");
    write_file(dotfiles / "tool.py", "t");
    struct Case {
        std::string label;
        std::string skill_md;  // SKILL.md's link text
        std::string other;     // the text of a link "other" beside it, if any
    };
    const Case cases[] = {
        {"absolute", (dotfiles / "SKILL.md").string(), ""},
        {"relative", "../../dotfiles/skills/notes/SKILL.md", ""},
        {"through another link", "other", "../../dotfiles/skills/notes/SKILL.md"},
    };
    const std::string expected = "Failed to copy skill: SKILL.md is a link to " +
                                 fs::canonical(dotfiles / "SKILL.md").string() +
                                 ", outside the skill folder";
    auto installed = skills_of(home, "u1") / "notes";
    write_file(installed / "SKILL.md", "old");
    write_file(installed / "lib" / "a.py", "a");
    HostProcess host({}, home.env());
    for (const auto& c : cases) {
        auto src = home.path() / "src" / "notes";
        fs::remove_all(src);
        fs::create_directories(src);
        fs::create_symlink(c.skill_md, src / "SKILL.md");
        fs::create_symlink("../../dotfiles/skills/notes/tool.py", src / "tool.py");
        if (!c.other.empty()) fs::create_symlink(c.other, src / "other");
        for (const auto& source : {src, src / "SKILL.md"}) {
            EXPECT_EQ(err_of(host.call("import_skill_local",
                                       {{"sourcePath", source.string()}, {"userId", "u1"}})),
                      expected)
                << c.label << ": " << source;
            EXPECT_EQ(entries(skills_of(home, "u1")), std::set<std::string>{"notes"}) << c.label;
            EXPECT_EQ(files_below(installed), (std::set<std::string>{"SKILL.md", "lib/a.py"}));
            EXPECT_EQ(read_file(installed / "SKILL.md"), "old") << c.label;
        }
    }

    auto inside = home.path() / "src" / "inside";
    write_file(inside / "docs" / "main.md", "# inside");
    fs::create_symlink("docs/main.md", inside / "SKILL.md");
    EXPECT_EQ(
        ok_of(host.call("import_skill_local", {{"sourcePath", inside.string()}, {"userId", "u1"}})),
        "inside");
    EXPECT_EQ(fs::read_symlink(skills_of(home, "u1") / "inside" / "SKILL.md"), "docs/main.md");
    EXPECT_EQ(read_file(skills_of(home, "u1") / "inside" / "SKILL.md"), "# inside");
    EXPECT_EQ(read_file(dotfiles / "SKILL.md"), "# notes");
}

// Each link that an import leaves out is named in its log, escaped as names
// are; a link kept inside the skill is not.
TEST(ImportSkillLocal, LinksLeftOutAreNamedInTheLog) {
    TempHome home;
    write_file(home.path() / "dotfiles" / "skills" / "notes" / "tool.py", "t");
    auto src = home.path() / "src" / "notes";
    write_file(src / "SKILL.md", "# notes");
    write_file(src / "docs" / "readme.md", "r");
    fs::create_symlink("../../dotfiles/skills/notes/tool.py", src / "tool.py");
    fs::create_symlink("/etc/passwd", src / "docs" / "evil\nname");
    fs::create_symlink("readme.md", src / "docs" / "latest");
    HostProcess host({}, home.env());
    EXPECT_EQ(
        ok_of(host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}})),
        "notes");
    auto dst = skills_of(home, "u1") / "notes";
    EXPECT_EQ(files_below(dst),
              (std::set<std::string>{"SKILL.md", "docs/readme.md", "docs/latest"}));
    EXPECT_TRUE(host.wait_for_log(
        "[Commands] import_skill_local: left out 'notes/tool.py', a link to "
        "'../../dotfiles/skills/notes/tool.py' that leads out of the skill folder"));
    EXPECT_TRUE(host.wait_for_log(
        "[Commands] import_skill_local: left out 'notes/docs/evil\\nname', a link to "
        "'/etc/passwd' that leads out of the skill folder"));
    EXPECT_TRUE(host.wait_for_log("[Commands] import_skill_local: imported 'notes' for user 'u1'"));
    int left_out = 0;
    for (const auto& line : host.log_lines()) {
        if (line.find("left out") != std::string::npos) ++left_out;
        EXPECT_EQ(line.find("latest"), std::string::npos) << line;
    }
    EXPECT_EQ(left_out, 2);
}

// A skills folder on another file system (a link to another disk): imports
// and saves still put their work in place by a rename, staged inside it.
TEST(SkillFolders, SkillsOnAnotherFileSystem) {
    TempHome home;
    fs::path other = "/dev/shm/quorvik-skills-" + std::to_string(::getpid());
    struct stat here {
    }, there{};
    if (::stat("/dev/shm", &there) != 0 || ::stat(home.path().c_str(), &here) != 0 ||
        here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    fs::remove_all(other);
    fs::create_directories(other);
    struct Removed {
        fs::path path;
        ~Removed() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } removed{other};
    auto skills = skills_of(home, "u1");
    fs::create_directories(skills.parent_path());
    fs::create_directory_symlink(other, skills);
    write_file(other / "notes" / "SKILL.md", "old");
    write_file(other / "notes" / "only-old.txt", "x");
    auto src = home.path() / "src" / "notes";
    write_file(src / "SKILL.md", "new");
    write_file(src / "lib" / "a.py", "a");
    HostProcess host({}, home.env());
    EXPECT_EQ(
        ok_of(host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}})),
        "notes");
    EXPECT_EQ(files_below(other / "notes"), (std::set<std::string>{"SKILL.md", "lib/a.py"}));
    write_file(other / "saved" / "SKILL.md", "old");
    ::chmod((other / "saved" / "SKILL.md").c_str(), 0600);
    EXPECT_TRUE(ok_of(host.call("save_skill_md_local",
                                {{"content", "---\nname: saved\n---\n"}, {"userId", "u1"}}))
                    .is_null());
    EXPECT_EQ(read_file(other / "saved" / "SKILL.md"), "---\nname: saved\n---\n");
    EXPECT_EQ(fs::status(other / "saved" / "SKILL.md").permissions(), fs::perms(0600));
    EXPECT_EQ(files_below(other),
              (std::set<std::string>{"notes/SKILL.md", "notes/lib/a.py", "saved/SKILL.md"}));
}

// A bind mount shows the device of the file system it comes from, and still
// no rename crosses it: the skills behind one take imports and saves as well.
TEST(SkillFolders, SkillsOnABindMountOfTheSameFileSystem) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    write_file(skills / "notes" / "SKILL.md", "old");
    auto src = home.path() / "src" / "notes";
    write_file(src / "SKILL.md", "new");
    bool mounted = false;
    // The mount lives in a mount namespace of its own, where the host starts
    // too, and goes with them.
    in_mount_namespace([&] {
        if (::mount(skills.c_str(), skills.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
        mounted = true;
        HostProcess host({}, home.env());
        EXPECT_EQ(ok_of(host.call("import_skill_local",
                                  {{"sourcePath", src.string()}, {"userId", "u1"}})),
                  "notes");
        EXPECT_TRUE(ok_of(host.call("save_skill_md_local",
                                    {{"content", "---\nname: saved\n---\n"}, {"userId", "u1"}}))
                        .is_null());
        EXPECT_EQ(host.close_and_wait(), 0);
        EXPECT_EQ(read_file(skills / "notes" / "SKILL.md"), "new");
        EXPECT_EQ(read_file(skills / "saved" / "SKILL.md"), "---\nname: saved\n---\n");
    });
    if (!mounted) GTEST_SKIP() << "no mount namespace to bind-mount in (needs root)";
}

// An import that the program's end cuts off mid-copy leaves the installed
// skill as it was, and the next import clears what it had copied.
TEST(ImportSkillLocal, ACutOffImportLeavesNothingBehind) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    write_file(skills / "pdf-tools" / "SKILL.md", "old");
    auto src = home.path() / "src" / "pdf-tools";
    write_file(src / "SKILL.md", "new");
    write_file(src / "large.bin", std::string(5000, 'x'));
    {
        auto host = host_ended_mid_write(home, 1000);
        int id = host->send("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}});
        EXPECT_EQ(host->close_and_wait(), -1);
        EXPECT_FALSE(host->wait_reply(id, 0ms));
    }
    EXPECT_EQ(files_below(skills), std::set<std::string>{"pdf-tools/SKILL.md"});
    EXPECT_EQ(read_file(skills / "pdf-tools" / "SKILL.md"), "old");

    fs::remove(src / "large.bin");
    HostProcess host({}, home.env());
    EXPECT_EQ(
        ok_of(host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}})),
        "pdf-tools");
    EXPECT_EQ(files_below(home.path() / ".quorvik"),
              std::set<std::string>{"openclaw/users/u1/workspace/skills/pdf-tools/SKILL.md"});
    EXPECT_EQ(read_file(skills / "pdf-tools" / "SKILL.md"), "new");
}

// Saves of one skill and imports of another at once, as the page may start
// them, all staging beside each other and each clearing what the others
// left: all succeed, each skill ends whole as one of them made it, and
// nothing is left aside.
TEST(SkillFolders, ManyAtOnceLeaveNothingAside) {
    TempHome home;
    constexpr int kSaves = 30;
    constexpr int kImports = 10;
    auto text_of = [](int n) { return "---\nname: notes\n---\nsave " + std::to_string(n) + "\n"; };
    std::set<std::string> texts;
    for (int n = 0; n < kSaves; ++n) texts.insert(text_of(n));
    auto src = home.path() / "src" / "pdf-tools";
    write_file(src / "SKILL.md", "# pdf-tools");
    write_file(src / "lib" / "a.py", "a");
    // Installed before: each import replaces it.
    write_file(skills_of(home, "u1") / "pdf-tools" / "SKILL.md", "old");
    HostProcess host({}, home.env());
    std::vector<int> ids;
    for (int n = 0; n < kSaves; ++n) {
        ids.push_back(
            host.send("save_skill_md_local", {{"content", text_of(n)}, {"userId", "u1"}}));
        if (n < kImports)
            ids.push_back(
                host.send("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}}));
    }
    for (int id : ids) {
        auto reply = host.wait_reply(id, 120s);
        ASSERT_TRUE(reply) << id;
        EXPECT_TRUE(reply->contains("ok")) << *reply;
    }
    auto skills = skills_of(home, "u1");
    EXPECT_TRUE(texts.count(read_file(skills / "notes" / "SKILL.md")));
    EXPECT_EQ(read_file(skills / "pdf-tools" / "SKILL.md"), "# pdf-tools");
    EXPECT_EQ(files_below(skills), (std::set<std::string>{"notes/SKILL.md", "pdf-tools/SKILL.md",
                                                          "pdf-tools/lib/a.py"}));
    std::set<std::string> expected;
    for (const auto& file : files_below(skills))
        expected.insert("openclaw/users/u1/workspace/skills/" + file);
    EXPECT_EQ(files_below(home.path() / ".quorvik"), expected);
}

// The first imports of a skill, many at once: one claims the place, the others
// take it over in turn; each answers ok and the skill is whole. Small skills,
// so that the copies end close together, and a few of them, since the race is
// over in microseconds.
TEST(ImportSkillLocal, FirstImportsAtOnceAllTakeThePlace) {
    TempHome home;
    HostProcess host({}, home.env());
    std::set<std::string> installed;
    for (int skill = 0; skill < 12; ++skill) {
        std::string name = "skill-" + std::to_string(skill);
        auto src = home.path() / "src" / name;
        write_file(src / "SKILL.md", "# " + name);
        installed.insert(name + "/SKILL.md");
        for (int n = 0; n < 20; ++n) {
            write_file(src / "lib" / (std::to_string(n) + ".py"), std::to_string(n));
            installed.insert(name + "/lib/" + std::to_string(n) + ".py");
        }
        std::vector<int> ids;
        for (int n = 0; n < 16; ++n)
            ids.push_back(
                host.send("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}}));
        for (int id : ids) {
            auto reply = host.wait_reply(id, 120s);
            ASSERT_TRUE(reply) << id;
            EXPECT_EQ(reply->value("ok", json()), name) << *reply;
        }
    }
    EXPECT_EQ(files_below(skills_of(home, "u1")), installed);
    std::set<std::string> everything;
    for (const auto& file : installed)
        everything.insert("openclaw/users/u1/workspace/skills/" + file);
    EXPECT_EQ(files_below(home.path() / ".quorvik"), everything);
}

// On a file system whose renames take no flags (NFS, 9p, eCryptfs), a folder
// still takes a free place by a rename, which fails on a taken one: a first
// import answers ok, and a later one replaces the skill whole.
TEST(ImportSkillLocal, RenamesWithoutFlagsStillPutTheSkillInPlace) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    auto src = home.path() / "src" / "notes";
    write_file(src / "SKILL.md", "# notes");
    write_file(src / "lib" / "a.py", "a");
    auto env = home.env();
    for (auto& variable : preloading(QUORVIK_NO_RENAME_FLAGS_PRELOAD)) env.push_back(variable);
    HostProcess host({}, env);
    EXPECT_EQ(
        ok_of(host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}})),
        "notes");
    EXPECT_EQ(files_below(skills), (std::set<std::string>{"notes/SKILL.md", "notes/lib/a.py"}));

    fs::remove_all(src / "lib");
    write_file(src / "tool.py", "t");
    EXPECT_EQ(
        ok_of(host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}})),
        "notes");
    EXPECT_EQ(files_below(home.path() / ".quorvik"),
              (std::set<std::string>{"openclaw/users/u1/workspace/skills/notes/SKILL.md",
                                     "openclaw/users/u1/workspace/skills/notes/tool.py"}));
}

// A folder's name reaches the log escaped: a line break in it cannot forge a line.
TEST(ImportSkillLocal, ANameCannotForgeALogLine) {
    TempHome home;
    const std::string forged = "[Commands] import_skill_local: imported 'forged' for user 'u1'";
    const std::string name = "evil\n" + forged + "\x1b[2K";
    auto src = home.path() / "src" / name;
    write_file(src / "SKILL.md", "# evil");
    HostProcess host({}, home.env());
    EXPECT_EQ(
        ok_of(host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}})),
        name);
    EXPECT_TRUE(host.wait_for_log("[Commands] import_skill_local: imported 'evil\\n" + forged +
                                  "\\u{1b}[2K' for user 'u1'"));
    for (const auto& line : host.log_lines()) EXPECT_NE(line.rfind(forged, 0), 0u) << line;
}

// Imports, saves and downloads at once, as the page may start them, each
// write whole files. A descriptor closed twice may by then be another task's
// file, just opened: that task then fails, or answers with an empty file.
TEST(FileWrites, ManyAtOnceAreAllWhole) {
    TempHome home;
    constexpr int kImports = 6;
    constexpr int kFilesEach = 3000;
    constexpr int kSaves = 40;
    constexpr int kDownloads = 80;
    auto file_text = [](int skill, int file) {
        return "skill " + std::to_string(skill) + " file " + std::to_string(file) + "\n";
    };
    for (int k = 0; k < kImports; ++k) {
        auto files = home.path() / "src" / ("bulk" + std::to_string(k)) / "files";
        fs::create_directories(files);
        write_file(files.parent_path() / "SKILL.md", "# bulk");
        for (int i = 0; i < kFilesEach; ++i)
            std::ofstream(files / (std::to_string(i) + ".txt")) << file_text(k, i);
    }
    auto body_of = [](const std::string& target) {
        std::string body;
        while (body.size() < 64 * 1024) body += target + "\n";
        return body;
    };
    HttpTestServer server(
        [&](const RecordedRequest& r, HttpConnection& c) { c.respond(200, body_of(r.target)); });
    auto save_text = [](int n) {
        return "---\nname: saved-" + std::to_string(n) + "\n---\n" + std::string(20000, 'x');
    };
    fs::create_directories(home.path() / "Downloads");
    HostProcess host({}, home.env());

    std::vector<std::pair<int, std::string>> sent;  // id, what it was
    for (int round = 0; round < kDownloads; ++round) {
        if (round < kImports) {
            auto src = home.path() / "src" / ("bulk" + std::to_string(round));
            sent.emplace_back(
                host.send("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}}),
                "import " + std::to_string(round));
        }
        if (round < kSaves)
            sent.emplace_back(
                host.send("save_skill_md_local", {{"content", save_text(round)}, {"userId", "u1"}}),
                "save " + std::to_string(round));
        std::string name = "d" + std::to_string(round) + ".bin";
        sent.emplace_back(host.send("download_file",
                                    {{"url", server.base_url() + "/" + name}, {"fileName", name}}),
                          "download " + name);
    }
    for (const auto& [id, what] : sent) {
        auto reply = host.wait_reply(id, 180s);
        ASSERT_TRUE(reply) << what << ": no answer";
        EXPECT_TRUE(reply->contains("ok")) << what << ": " << *reply;
    }

    auto skills = skills_of(home, "u1");
    for (int k = 0; k < kImports; ++k) {
        auto files = skills / ("bulk" + std::to_string(k)) / "files";
        EXPECT_EQ(entries(files).size(), static_cast<std::size_t>(kFilesEach)) << k;
        for (int i = 0; i < kFilesEach; ++i)
            ASSERT_EQ(read_file(files / (std::to_string(i) + ".txt")), file_text(k, i)) << k;
    }
    for (int n = 0; n < kSaves; ++n)
        EXPECT_EQ(read_file(skills / ("saved-" + std::to_string(n)) / "SKILL.md"), save_text(n));
    for (int n = 0; n < kDownloads; ++n) {
        std::string name = "d" + std::to_string(n) + ".bin";
        EXPECT_EQ(read_file(home.path() / "Downloads" / name), body_of("/" + name)) << name;
    }
    EXPECT_EQ(entries(home.path() / "Downloads").size(), static_cast<std::size_t>(kDownloads));
}

TEST(ImportSkillLocal, MissingSourceAfterCreatingTheSkillsFolder) {
    TempHome home;
    HostProcess host({}, home.env());
    EXPECT_EQ(
        err_of(host.call("import_skill_local",
                         {{"sourcePath", (home.path() / "nope").string()}, {"userId", "u1"}})),
        "Source path does not exist");
    EXPECT_TRUE(fs::is_directory(skills_of(home, "u1")));
    EXPECT_EQ(err_of(host.call("import_skill_local", {{"sourcePath", "/"}, {"userId", "u1"}})),
              "Invalid directory name");
}

// User ids and skill names are single folder names: nothing may step out.
const std::string kBadNames[] = {"", ".", "..", "../x", "/abs", "a/b", std::string("a\0b", 3)};

TEST(SkillFolders, UserIdsThatLeaveTheirFolderAreRefused) {
    TempHome home;
    auto src = home.path() / "src" / "pdf-tools";
    write_file(src / "SKILL.md", "# pdf-tools");
    HostProcess host({}, home.env());
    for (const auto& user : kBadNames) {
        const std::string expected = "Invalid user id: " + user;
        EXPECT_EQ(err_of(host.call("import_skill_local",
                                   {{"sourcePath", src.string()}, {"userId", user}})),
                  expected);
        EXPECT_EQ(err_of(host.call("save_skill_md_local",
                                   {{"content", "# pdf-tools"}, {"userId", user}})),
                  expected);
        EXPECT_EQ(err_of(host.call("clawhub_uninstall", {{"slug", "pdf-tools"}, {"userId", user}})),
                  expected);
    }
    EXPECT_EQ(entries(home.path()), std::set<std::string>{"src"});
}

TEST(ClawhubUninstall, RemovesMissingOrRefuses) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    write_file(skills / "pdf-tools" / "SKILL.md", "x");
    write_file(skills / "pdf-tools" / "lib" / "a.py", "a");
    write_file(skills / "other" / "SKILL.md", "o");
    HostProcess host({}, home.env());

    for (const auto& slug : kBadNames) {
        EXPECT_EQ(err_of(host.call("clawhub_uninstall", {{"slug", slug}, {"userId", "u1"}})),
                  "Invalid skill name: " + slug);
    }
    EXPECT_EQ(entries(skills), (std::set<std::string>{"other", "pdf-tools"}));

    EXPECT_TRUE(
        ok_of(host.call("clawhub_uninstall", {{"slug", "pdf-tools"}, {"userId", "u1"}})).is_null());
    EXPECT_EQ(entries(skills), std::set<std::string>{"other"});
    EXPECT_TRUE(
        host.wait_for_log("[Commands] clawhub_uninstall: removed 'pdf-tools' for user 'u1'"));

    EXPECT_TRUE(
        ok_of(host.call("clawhub_uninstall", {{"slug", "pdf-tools"}, {"userId", "u1"}})).is_null());
    EXPECT_TRUE(
        host.wait_for_log("[Commands] clawhub_uninstall: skill dir not found for 'pdf-tools'"));

    // Another user's folder is never created by a removal.
    EXPECT_TRUE(ok_of(host.call("clawhub_uninstall", {{"slug", "x"}, {"userId", "u2"}})).is_null());
    EXPECT_FALSE(fs::exists(home.path() / ".quorvik" / "openclaw" / "users" / "u2"));
}

// Only a skill folder is a skill to remove: a dangling link or a plain file of
// that name is reported as not found and left where it is.
TEST(ClawhubUninstall, WhatIsNoFolderIsNotFound) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    write_file(skills / "plain", "not a folder");
    fs::create_symlink(skills / "gone", skills / "dangling");
    fs::create_directories(home.path() / "elsewhere");
    fs::create_directory_symlink(home.path() / "elsewhere", skills / "linked");
    HostProcess host({}, home.env());
    for (std::string slug : {"plain", "dangling"}) {
        EXPECT_TRUE(
            ok_of(host.call("clawhub_uninstall", {{"slug", slug}, {"userId", "u1"}})).is_null());
        EXPECT_TRUE(host.wait_for_log("[Commands] clawhub_uninstall: skill dir not found for '" +
                                      slug + "'"))
            << slug;
    }
    EXPECT_TRUE(fs::is_regular_file(skills / "plain"));
    EXPECT_TRUE(fs::is_symlink(skills / "dangling"));
    // A link to a folder is removed as the link; what it points to stays.
    EXPECT_TRUE(
        ok_of(host.call("clawhub_uninstall", {{"slug", "linked"}, {"userId", "u1"}})).is_null());
    EXPECT_TRUE(host.wait_for_log("[Commands] clawhub_uninstall: removed 'linked' for user 'u1'"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "linked")));
    EXPECT_TRUE(fs::is_directory(home.path() / "elsewhere"));
}

// Everything below `dir` as it lies on disk, the folder itself included: each
// entry's type and mode, and a file's bytes or a link's text, so that a skill
// can be compared byte for byte.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> found;
    auto describe = [](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return std::string("missing");
        std::string what = std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(p).string();
        if (S_ISREG(st.st_mode)) what += ": " + read_file(p);
        return what;
    };
    found["."] = describe(dir);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        found[it->path().lexically_relative(dir).string()] = describe(it->path());
    return found;
}

fs::path own_staging_of(const TempHome& home, const std::string& user) {
    return skills_of(home, user).parent_path().parent_path() / ".skill-staging";
}

// A skill installed before, with a private file, a folder and a link.
void install_notes(const fs::path& skills) {
    fs::remove_all(skills / "notes");
    write_file(skills / "notes" / "SKILL.md", "---\nname: notes\n---\nold\n");
    ::chmod((skills / "notes" / "SKILL.md").c_str(), 0640);
    write_file(skills / "notes" / "lib" / "a.py", "a");
    fs::create_symlink("lib/a.py", skills / "notes" / "latest.py");
}

// Whatever the source's SKILL.md is, an import that would install the skill
// without a SKILL.md that leads somewhere fails, naming SKILL.md and why, and
// the skill installed before stays byte for byte. A SKILL.md that the copy
// keeps (a relative link inside, a folder) is installed as the source has it.
TEST(ImportSkillLocal, NoImportInstallsASkillWithoutItsSkillMd) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    auto outside = home.path() / "outside";
    write_file(outside / "SKILL.md", "# notes");
    fs::create_directories(outside / "folder");
    ASSERT_EQ(::mkfifo((outside / "pipe").c_str(), 0600), 0);
    auto src = home.path() / "src" / "notes";
    auto skill_md = src / "SKILL.md";
    auto link_to = [&](const fs::path& to) {
        return [&, to] { fs::create_symlink(to, skill_md); };
    };
    const std::string leaves_out =
        ", which an import leaves out: it keeps only relative links that stay inside the skill "
        "folder";
    const std::string loop =
        " that cannot be followed: Too many levels of symbolic links (os error 40)";
    const std::string dangling = " that cannot be followed: No such file or directory (os error 2)";
    int sock = -1;
    struct Case {
        std::string label;
        std::function<void()> make;        // makes SKILL.md in the source
        std::optional<std::string> error;  // after "Failed to copy skill: "; nullopt: imported
    };
    const Case cases[] = {
        {"a link to a file outside", link_to(outside / "SKILL.md"),
         "SKILL.md is a link to " + fs::canonical(outside / "SKILL.md").string() +
             ", outside the skill folder"},
        {"a link to a folder outside", link_to(outside / "folder"),
         "SKILL.md is a link to " + fs::canonical(outside / "folder").string() +
             ", outside the skill folder"},
        {"a link to a FIFO outside", link_to(outside / "pipe"),
         "SKILL.md is a link to " + fs::canonical(outside / "pipe").string() +
             ", outside the skill folder"},
        {"a link to a device", link_to("/dev/zero"),
         "SKILL.md is a link to /dev/zero, outside the skill folder"},
        {"a loop", link_to("SKILL.md"), "SKILL.md is a link to 'SKILL.md'" + loop},
        {"a loop through another link",
         [&] {
             fs::create_symlink("SKILL.md", src / "other");
             fs::create_symlink("other", skill_md);
         },
         "SKILL.md is a link to 'other'" + loop},
        {"dangling", link_to("missing.md"), "SKILL.md is a link to 'missing.md'" + dangling},
        {"dangling, absolute", link_to(home.path() / "nowhere.md"),
         "SKILL.md is a link to '" + (home.path() / "nowhere.md").string() + "'" + dangling},
        // In the copy it would lead back to the source.
        {"absolute, to a file inside", link_to(src / "docs" / "main.md"),
         "SKILL.md is a link to '" + (src / "docs" / "main.md").string() + "'" + leaves_out},
        {"relative, out of the skill and back in", link_to("../notes/docs/main.md"),
         "SKILL.md is a link to '../notes/docs/main.md'" + leaves_out},
        {"relative, to a FIFO inside",
         [&] {
             ASSERT_EQ(::mkfifo((src / "docs" / "pipe").c_str(), 0600), 0);
             fs::create_symlink("docs/pipe", skill_md);
         },
         "SKILL.md is a link to 'docs/pipe', which leads to a FIFO, not a file"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(skill_md.c_str(), 0600), 0); },
         "SKILL.md is a FIFO, not a file"},
        {"a socket",
         [&] {
             sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(skill_md.string().size(), sizeof address.sun_path);
             std::strcpy(address.sun_path, skill_md.c_str());
             ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         },
         "SKILL.md is a socket, not a file"},
        {"a device",
         // Where this user may make one; the case is passed over otherwise.
         [&] { ::mknod(skill_md.c_str(), S_IFCHR | 0666, ::makedev(1, 5)); },
         "SKILL.md is a device, not a file"},
        {"relative, to a file inside", link_to("docs/main.md"), std::nullopt},
        {"a folder", [&] { write_file(skill_md / "part.md", "# part"); }, std::nullopt},
    };
    HostProcess host({}, home.env());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        install_notes(skills);
        auto installed = snapshot(skills / "notes");
        fs::remove_all(src);
        write_file(src / "docs" / "main.md", "# inside");
        write_file(src / "tool.py", "t");
        c.make();
        if (!fs::exists(fs::symlink_status(skill_md))) continue;
        auto reply =
            host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}}, 30s);
        if (c.error) {
            EXPECT_EQ(err_of(reply), "Failed to copy skill: " + *c.error);
            EXPECT_EQ(snapshot(skills / "notes"), installed);
        } else {
            EXPECT_EQ(ok_of(reply), "notes");
            EXPECT_EQ(files_below(skills / "notes"), files_below(src));
            EXPECT_EQ(snapshot(skills / "notes" / "SKILL.md"), snapshot(skill_md));
        }
        EXPECT_EQ(entries(skills), std::set<std::string>{"notes"});
        EXPECT_TRUE(entries(own_staging_of(home, "u1")).empty());
        if (sock >= 0) ::close(std::exchange(sock, -1));
    }
    EXPECT_EQ(read_file(outside / "SKILL.md"), "# notes");
}

// Skills imported from folders named like an older build's staging folders
// (".import-" and six letters or digits, holding only a folder "skill", or
// nothing) stay through later imports and saves.
TEST(ImportSkillLocal, ASkillLikeAnOldStagingFolderStays) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    auto src = home.path() / "src";
    write_file(src / ".import-abc123" / "skill" / "SKILL.md", "# inner");
    write_file(src / ".import-abc123" / "skill" / "tool.py", "t");
    fs::create_directories(src / ".import-xyz789");
    write_file(src / "pdf-tools" / "SKILL.md", "# pdf-tools");
    HostProcess host({}, home.env());
    for (const char* name : {".import-abc123", ".import-xyz789"}) {
        EXPECT_EQ(ok_of(host.call("import_skill_local",
                                  {{"sourcePath", (src / name).string()}, {"userId", "u1"}})),
                  name);
    }
    auto abc = snapshot(skills / ".import-abc123");
    auto xyz = snapshot(skills / ".import-xyz789");
    import_and_save_twice(host, src / "pdf-tools");
    EXPECT_EQ(entries(skills),
              (std::set<std::string>{".import-abc123", ".import-xyz789", "pdf-tools", "saved"}));
    EXPECT_EQ(snapshot(skills / ".import-abc123"), abc);
    EXPECT_EQ(snapshot(skills / ".import-xyz789"), xyz);
}

// A staging folder that another program has replaced with a link (here, to
// the skills folder) is never followed: imports and saves refuse it by name,
// and the skills it leads to, named like left-overs, stay.
TEST(SkillFolders, AStagingFolderThatIsALinkIsNotFollowed) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    auto staging = own_staging_of(home, "u1");
    write_file(skills / ".save-abc123" / "SKILL.md", "# mine");
    write_file(skills / ".import-abc123" / "SKILL.md", "# mine too");
    write_file(skills / ".import-xyz789" / "skill" / "SKILL.md", "# and mine");
    fs::create_directory_symlink(skills, staging);
    auto before = snapshot(skills);
    auto src = home.path() / "src" / "pdf-tools";
    write_file(src / "SKILL.md", "# pdf-tools");
    HostProcess host({}, home.env());
    EXPECT_EQ(
        err_of(host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}})),
        "Failed to copy skill: " + staging.string() + " is a symbolic link");
    EXPECT_EQ(err_of(host.call("save_skill_md_local", {{"content", "# saved"}, {"userId", "u1"}})),
              "Failed to write SKILL.md: " + staging.string() + " is a symbolic link");
    // The save made the skill's folder first, as always, and wrote nothing in it.
    EXPECT_TRUE(entries(skills / "saved").empty());
    fs::remove(skills / "saved");
    EXPECT_EQ(snapshot(skills), before);
    EXPECT_TRUE(fs::is_symlink(staging));

    // The same link in the place of the staging folder inside the skills folder.
    fs::remove(staging);
    fs::create_directory_symlink(skills, skills / ".skill-staging");
    before = snapshot(skills);
    EXPECT_EQ(
        ok_of(host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}})),
        "pdf-tools");
    EXPECT_TRUE(ok_of(host.call("save_skill_md_local", {{"content", "# saved"}, {"userId", "u1"}}))
                    .is_null());
    auto after = snapshot(skills);
    for (const auto& [path, what] : before) EXPECT_EQ(after[path], what) << path;
    EXPECT_EQ(entries(skills),
              (std::set<std::string>{".import-abc123", ".import-xyz789", ".save-abc123",
                                     ".skill-staging", "pdf-tools", "saved"}));
}

// The staging folder inside the skills folder is no skill: uninstalling its
// name removes nothing, least of all the held folder of an import that runs.
TEST(ClawhubUninstall, TheStagingFolderIsNoSkill) {
    TempHome home;
    auto staging = skills_of(home, "u1") / ".skill-staging";
    write_file(staging / ".import-live01" / "skill" / "SKILL.md", "in progress");
    int live = ::open((staging / ".import-live01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    HostProcess host({}, home.env());
    EXPECT_TRUE(
        ok_of(host.call("clawhub_uninstall", {{"slug", ".skill-staging"}, {"userId", "u1"}}))
            .is_null());
    EXPECT_TRUE(host.wait_for_log(
        "[Commands] clawhub_uninstall: skill dir not found for '.skill-staging'"));
    EXPECT_EQ(read_file(staging / ".import-live01" / "skill" / "SKILL.md"), "in progress");
    ::close(live);
}

// The environment of a host in `home` with `library` preloaded.
std::vector<std::pair<std::string, std::string>> preloaded(const TempHome& home,
                                                           const char* library) {
    auto env = home.env();
    for (auto& variable : preloading(library)) env.push_back(variable);
    return env;
}

// An import of `src` for u1, killed where renames take no flags between the
// renames that stand in for an exchange: the installed skill lies in the
// import's held folder, beside the new copy, and its place is empty.
void import_killed_mid_exchange(const TempHome& home, const fs::path& src) {
    HostProcess host({}, preloaded(home, QUORVIK_CRASH_MID_EXCHANGE_PRELOAD));
    int id = host.send("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}});
    EXPECT_EQ(host.close_and_wait(), -1);
    EXPECT_FALSE(host.wait_reply(id, 0ms));
}

// Where renames take no flags (NFS, 9p), an exchange is three renames: an
// import killed between the second and the third has moved the installed
// skill into its staging folder and not yet put the new copy in its place.
// The next save or import, of any skill, puts the installed skill back
// whole, and leaves nothing aside.
TEST(ImportSkillLocal, AnImportKilledMidExchangePutsTheInstalledSkillBack) {
    struct Case {
        std::string label;
        std::string command;
        std::string argument;  // a source folder below the home, or a SKILL.md text
        bool replaced;         // the import of the skill itself then replaces it
    };
    const Case cases[] = {
        {"a save of another skill", "save_skill_md_local", "# other", false},
        {"an import of another skill", "import_skill_local", "src/other", false},
        {"an import of the skill itself", "import_skill_local", "src/notes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        auto skills = skills_of(home, "u1");
        install_notes(skills);
        auto installed = snapshot(skills / "notes");
        auto src = home.path() / "src" / "notes";
        write_file(src / "SKILL.md", "# notes, new");
        write_file(src / "tool.py", "t");
        write_file(home.path() / "src" / "other" / "SKILL.md", "# other");
        import_killed_mid_exchange(home, src);
        // The window: the skill's place is empty.
        ASSERT_FALSE(fs::exists(fs::symlink_status(skills / "notes")));

        HostProcess host({}, preloaded(home, QUORVIK_NO_RENAME_FLAGS_PRELOAD));
        json args = {{"userId", "u1"}};
        if (c.command == "save_skill_md_local")
            args["content"] = c.argument;
        else
            args["sourcePath"] = (home.path() / c.argument).string();
        auto reply = host.call(c.command, args);
        EXPECT_TRUE(reply.contains("ok")) << reply;
        EXPECT_TRUE(
            host.wait_for_log("[Commands] " + c.command +
                              ": put back 'notes', left aside by an import that was cut off"));
        if (c.replaced) {
            EXPECT_EQ(files_below(skills / "notes"),
                      (std::set<std::string>{"SKILL.md", "tool.py"}));
            EXPECT_EQ(read_file(skills / "notes" / "SKILL.md"), "# notes, new");
        } else {
            EXPECT_EQ(snapshot(skills / "notes"), installed);
            EXPECT_EQ(entries(skills), (std::set<std::string>{"notes", "other"}));
        }
        EXPECT_TRUE(entries(own_staging_of(home, "u1")).empty());
    }
}

// A skill left aside by a cut-off import whose place another import took
// meanwhile is older than the one there: the clearing drops it. Cut off as
// it begins to remove it, the clearing leaves nothing that a later one would
// put back once the newer skill is gone, nor keeps for good.
TEST(ImportSkillLocal, AClearingCutOffPutsNoOlderSkillBack) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    install_notes(skills);
    auto src = home.path() / "src" / "notes";
    write_file(src / "SKILL.md", "# notes, new");
    import_killed_mid_exchange(home, src);
    ASSERT_FALSE(fs::exists(fs::symlink_status(skills / "notes")));
    // The newer skill, put in the place by another program meanwhile.
    write_file(skills / "notes" / "SKILL.md", "# notes, newer");
    {
        HostProcess host({}, preloaded(home, QUORVIK_CRASH_MID_CLEARING_PRELOAD));
        int id = host.send("save_skill_md_local", {{"content", "# other"}, {"userId", "u1"}});
        EXPECT_EQ(host.close_and_wait(), -1);
        EXPECT_FALSE(host.wait_reply(id, 0ms));
    }
    EXPECT_EQ(read_file(skills / "notes" / "SKILL.md"), "# notes, newer");
    // The newer skill goes, by the user's hand.
    fs::remove_all(skills / "notes");

    HostProcess host({}, preloaded(home, QUORVIK_NO_RENAME_FLAGS_PRELOAD));
    EXPECT_TRUE(ok_of(host.call("save_skill_md_local", {{"content", "# last"}, {"userId", "u1"}}))
                    .is_null());
    EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "notes")));
    EXPECT_TRUE(entries(own_staging_of(home, "u1")).empty());
    for (const auto& line : host.log_lines()) EXPECT_EQ(line.find("notes"), std::string::npos);
}

// A skill that a cut-off import left aside is still installed: uninstalling
// it removes it, and it does not come back with the next import or save.
TEST(ClawhubUninstall, ASkillLeftAsideByACutOffImportGoesToo) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    install_notes(skills);
    auto src = home.path() / "src" / "notes";
    write_file(src / "SKILL.md", "# notes, new");
    import_killed_mid_exchange(home, src);
    ASSERT_FALSE(fs::exists(fs::symlink_status(skills / "notes")));

    HostProcess host({}, preloaded(home, QUORVIK_NO_RENAME_FLAGS_PRELOAD));
    EXPECT_TRUE(
        ok_of(host.call("clawhub_uninstall", {{"slug", "notes"}, {"userId", "u1"}})).is_null());
    EXPECT_TRUE(host.wait_for_log("[Commands] clawhub_uninstall: removed 'notes' for user 'u1'"));
    EXPECT_TRUE(ok_of(host.call("save_skill_md_local", {{"content", "# other"}, {"userId", "u1"}}))
                    .is_null());
    EXPECT_EQ(entries(skills), std::set<std::string>{"other"});
    EXPECT_TRUE(entries(own_staging_of(home, "u1")).empty());
}

// Two hosts in `home`, where renames take no flags, each running a command:
// the first is paused as it renames or removes an entry whose name ends in
// `pause_at`; the second runs meanwhile until it is done or waits for a
// lock, and the first then goes on. Their replies.
std::pair<json, json> second_while_first_paused(const TempHome& home, const std::string& pause_at,
                                                std::string_view first_command,
                                                const json& first_args,
                                                std::string_view second_command,
                                                const json& second_args) {
    auto signals = home.path() / "signals";
    fs::remove_all(signals);
    fs::create_directories(signals);
    auto env = preloaded(home, QUORVIK_PAUSE_MID_CHANGE_PRELOAD);
    env.emplace_back("QUORVIK_TEST_SIGNALS", signals.string());
    auto pausing = env;
    pausing.emplace_back("QUORVIK_TEST_PAUSE_AT", pause_at);
    HostProcess first({}, pausing);
    int first_id = first.send(first_command, first_args);
    EXPECT_TRUE(eventually([&] { return fs::exists(signals / "paused"); }));
    HostProcess second({}, env);
    int second_id = second.send(second_command, second_args);
    std::optional<json> second_reply;
    EXPECT_TRUE(eventually([&] {
        second_reply = second.wait_reply(second_id, 0ms);
        return second_reply || fs::exists(signals / "waiting");
    }));
    write_file(signals / "go", "");
    auto first_reply = first.wait_reply(first_id);
    if (!second_reply) second_reply = second.wait_reply(second_id);
    return {first_reply.value_or(json{{"timeout", true}}),
            second_reply.value_or(json{{"timeout", true}})};
}

// Where renames take no flags (NFS, 9p), a skill's place is empty for a
// moment while an import exchanges it, or while a clearing puts back a skill
// that a cut-off import left aside. A save of that skill meanwhile waits for
// the skill to be back and writes its SKILL.md into it, the skill's other
// files kept, instead of making a folder of its own there, which had the
// skill dropped as older.
TEST(SaveSkillMdLocal, ASaveWhileTheSkillIsOutOfItsPlaceKeepsIt) {
    struct Case {
        std::string label;
        bool cut_off;                 // an import was cut off mid-exchange before
        std::string pause_at;         // the end of the name the first host renames
        std::string command;          // what the first host runs
        std::string argument;         // a source folder below the home, or a SKILL.md text
        std::set<std::string> skill;  // the skill's files at the end
    };
    const Case cases[] = {
        {"a clearing puts the skill back",
         true,
         "/skill",
         "save_skill_md_local",
         "# other",
         {"SKILL.md", "latest.py", "lib/a.py"}},
        {"an import exchanges it",
         false,
         ".exchange",
         "import_skill_local",
         "src/notes",
         {"SKILL.md", "tool.py"}},
    };
    const std::string saved = "---\nname: notes\n---\nsaved\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        auto skills = skills_of(home, "u1");
        install_notes(skills);
        auto src = home.path() / "src" / "notes";
        write_file(src / "SKILL.md", "# notes, new");
        write_file(src / "tool.py", "t");
        if (c.cut_off) import_killed_mid_exchange(home, src);
        json args = {{"userId", "u1"}};
        if (c.command == "save_skill_md_local")
            args["content"] = c.argument;
        else
            args["sourcePath"] = (home.path() / c.argument).string();
        auto [first, second] =
            second_while_first_paused(home, c.pause_at, c.command, args, "save_skill_md_local",
                                      {{"content", saved}, {"userId", "u1"}});
        EXPECT_TRUE(first.contains("ok")) << first;
        EXPECT_TRUE(second.contains("ok")) << second;
        EXPECT_EQ(files_below(skills / "notes"), c.skill);
        EXPECT_EQ(read_file(skills / "notes" / "SKILL.md"), saved);
        EXPECT_TRUE(entries(own_staging_of(home, "u1")).empty());
    }
}

// An uninstall removing a skill and another uninstall or an import of it at
// the same time take turns: neither fails on what the other did, and the
// skill ends gone, or imported whole. The first host is paused mid-removal.
TEST(ClawhubUninstall, WithAnotherCallOfTheSameSkillAtOnce) {
    struct Case {
        std::string label;
        std::string command;          // what the second host runs
        json answer;                  // its answer
        std::set<std::string> skill;  // the skill's files at the end, if any
    };
    const Case cases[] = {
        {"another uninstall", "clawhub_uninstall", json(), {}},
        {"an import", "import_skill_local", json("notes"), {"SKILL.md", "tool.py"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        auto skills = skills_of(home, "u1");
        install_notes(skills);
        auto src = home.path() / "src" / "notes";
        write_file(src / "SKILL.md", "# notes, new");
        write_file(src / "tool.py", "t");
        json args = {{"userId", "u1"}};
        if (c.command == "clawhub_uninstall")
            args["slug"] = "notes";
        else
            args["sourcePath"] = src.string();
        auto [first, second] =
            second_while_first_paused(home, "SKILL.md", "clawhub_uninstall",
                                      {{"slug", "notes"}, {"userId", "u1"}}, c.command, args);
        EXPECT_EQ(first.value("ok", json("no answer")), json()) << first;
        EXPECT_EQ(second.value("ok", json("no answer")), c.answer) << second;
        std::set<std::string> installed;
        for (const auto& file : c.skill) installed.insert("notes/" + file);
        EXPECT_EQ(files_below(skills), installed);
    }
}

// A save that has made its skill's folder, and an uninstall of the skill at
// the same time: they take turns, so that neither the uninstall finds a file
// put into the folder it empties, nor the save finds the folder gone. Both
// answer ok. The first host, the save, is paused as it looks where to write
// SKILL.md aside (the uninstall may then come before the file is put in
// place, which makes the folder anew), or as it puts the file in place (the
// uninstall comes after).
TEST(SaveSkillMdLocal, WithAnUninstallOfTheSkillAtOnce) {
    struct Case {
        std::string pause_at;
        bool may_stay;  // the skill may end as the save alone made it
    };
    const std::string saved = "---\nname: notes\n---\nsaved\n";
    for (const auto& c : {Case{"/notes", true}, Case{"/SKILL.md", false}}) {
        SCOPED_TRACE(c.pause_at);
        TempHome home;
        auto skills = skills_of(home, "u1");
        install_notes(skills);
        auto [first, second] = second_while_first_paused(
            home, c.pause_at, "save_skill_md_local", {{"content", saved}, {"userId", "u1"}},
            "clawhub_uninstall", {{"slug", "notes"}, {"userId", "u1"}});
        EXPECT_EQ(first.value("ok", json("no answer")), json()) << first;
        EXPECT_EQ(second.value("ok", json("no answer")), json()) << second;
        if (c.may_stay && !entries(skills).empty()) {
            EXPECT_EQ(files_below(skills), std::set<std::string>{"notes/SKILL.md"});
            EXPECT_EQ(read_file(skills / "notes" / "SKILL.md"), saved);
        } else {
            EXPECT_TRUE(entries(skills).empty());
        }
        EXPECT_TRUE(entries(own_staging_of(home, "u1")).empty());
    }
}

// A skill's folder that is a mount of its own (a tmpfs, a bind mount of the
// one skill) shares its mount with neither staging folder: a save works beside
// SKILL.md there, keeps its mode and the skill's other files, and leaves
// nothing aside. One cut off mid-write leaves its work there, which the next
// save clears; a folder of the skill's own named like it stays.
TEST(SaveSkillMdLocal, ASkillFolderOnAMountOfItsOwn) {
    struct Case {
        std::string label;
        bool tmpfs;  // else a bind mount of the folder onto itself
    };
    const Case cases[] = {{"a tmpfs", true}, {"a bind mount", false}};
    bool entered = in_mount_namespace([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            TempHome home;
            auto dir = skills_of(home, "u1") / "notes";
            fs::create_directories(dir);
            if (c.tmpfs) {
                ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m"), 0);
            } else {
                ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
            }
            struct Unmount {
                fs::path at;
                ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
            } unmount{dir};
            write_file(dir / "SKILL.md", "---\nname: notes\n---\nold\n");
            ::chmod((dir / "SKILL.md").c_str(), 0640);
            write_file(dir / "helper.py", "h");
            write_file(dir / ".save-abc123" / "keep.txt", "the skill's own");
            const std::string text = "---\nname: notes\n---\nnew\n";
            {
                HostProcess host({}, home.env());
                EXPECT_TRUE(
                    ok_of(host.call("save_skill_md_local", {{"content", text}, {"userId", "u1"}}))
                        .is_null());
            }
            EXPECT_EQ(read_file(dir / "SKILL.md"), text);
            EXPECT_EQ(fs::status(dir / "SKILL.md").permissions(), fs::perms(0640));
            EXPECT_EQ(entries(dir),
                      (std::set<std::string>{".save-abc123", "SKILL.md", "helper.py"}));

            const std::string too_big = "---\nname: notes\n---\n" + std::string(5000, 'n');
            {
                auto host = host_ended_mid_write(home, 1000);
                int id =
                    host->send("save_skill_md_local", {{"content", too_big}, {"userId", "u1"}});
                EXPECT_EQ(host->close_and_wait(), -1);
                EXPECT_FALSE(host->wait_reply(id, 0ms));
            }
            EXPECT_EQ(read_file(dir / "SKILL.md"), text);
            EXPECT_EQ(entries(dir).size(), 4u);  // and the cut-off save's work

            HostProcess host({}, home.env());
            const std::string last = "---\nname: notes\n---\nlast\n";
            EXPECT_TRUE(
                ok_of(host.call("save_skill_md_local", {{"content", last}, {"userId", "u1"}}))
                    .is_null());
            EXPECT_EQ(read_file(dir / "SKILL.md"), last);
            EXPECT_EQ(entries(dir),
                      (std::set<std::string>{".save-abc123", "SKILL.md", "helper.py"}));
            EXPECT_EQ(read_file(dir / ".save-abc123" / "keep.txt"), "the skill's own");
            EXPECT_TRUE(entries(own_staging_of(home, "u1")).empty());
            EXPECT_TRUE(entries(skills_of(home, "u1") / ".skill-staging").empty());
            EXPECT_EQ(host.close_and_wait(), 0);
        }
    });
    if (!entered) GTEST_SKIP() << "no mount namespace to mount in (needs root)";
}

}  // namespace
}  // namespace quorvik::test
