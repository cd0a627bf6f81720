// Local skill folders through the real test host, with HOME in a temporary folder.
#include "integration/temp_home.hpp"
#include "peers/host_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <memory>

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

// Starts the host with files that may not grow past `limit` bytes, standing
// in for a disk that fills up during a write.
std::unique_ptr<HostProcess> host_with_file_limit(const TempHome& home, rlim_t limit) {
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lowered = old;
    lowered.rlim_cur = limit;
    // Ignored signals stay ignored across exec: the write fails instead of ending the host.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &lowered);
    auto host = std::make_unique<HostProcess>(std::vector<std::string>{}, home.env());
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    return host;
}

TEST(SaveSkillMdLocal, AFailedWriteKeepsTheOldSkillMd) {
    TempHome home;
    auto dir = skills_of(home, "u1") / "pdf-tools";
    const std::string old_text = "---\nname: pdf-tools\n---\n" + std::string(100, 'o');
    write_file(dir / "SKILL.md", old_text);
    auto host = host_with_file_limit(home, 1000);
    const std::string too_big = "---\nname: pdf-tools\n---\n" + std::string(5000, 'n');
    EXPECT_EQ(
        err_of(host->call("save_skill_md_local", {{"content", too_big}, {"userId", "u1"}})),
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

TEST(ImportSkillLocal, FolderOrItsSkillMd) {
    TempHome home;
    auto src = home.path() / "src" / "pdf-tools";
    write_file(src / "SKILL.md", "# pdf-tools");
    write_file(src / ".hidden", "h");
    write_file(src / "lib" / "deep" / "a.py", "a");
    write_file(home.path() / "outside.txt", "linked");
    fs::create_symlink(home.path() / "outside.txt", src / "link.txt");
    HostProcess host({}, home.env());

    for (const auto& source : {src, src / "SKILL.md"}) {
        auto reply =
            host.call("import_skill_local", {{"sourcePath", source.string()}, {"userId", "u1"}});
        EXPECT_EQ(ok_of(reply), "pdf-tools") << source;
        auto dst = skills_of(home, "u1") / "pdf-tools";
        EXPECT_EQ(entries(dst), (std::set<std::string>{".hidden", "SKILL.md", "lib", "link.txt"}));
        EXPECT_EQ(read_file(dst / "lib" / "deep" / "a.py"), "a");
        // A link is copied as what it points to.
        EXPECT_FALSE(fs::is_symlink(dst / "link.txt"));
        EXPECT_EQ(read_file(dst / "link.txt"), "linked");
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

// A copy that fails part way (here on a dangling link) changes nothing in the
// skills folder: the installed skill stays whole and no half copy is left.
TEST(ImportSkillLocal, AFailedCopyKeepsWhatWasThere) {
    TempHome home;
    auto skills = skills_of(home, "u1");
    write_file(skills / "pdf-tools" / "SKILL.md", "old");
    write_file(skills / "pdf-tools" / "helper.py", "h");
    for (const char* name : {"pdf-tools", "fresh"}) {
        auto src = home.path() / "src" / name;
        write_file(src / "SKILL.md", "new");
        write_file(src / "lib" / "a.py", "a");
        fs::create_symlink(home.path() / "gone", src / "lib" / "broken");
    }
    HostProcess host({}, home.env());
    for (const char* name : {"pdf-tools", "fresh"}) {
        auto src = home.path() / "src" / name;
        auto error = err_of(
            host.call("import_skill_local", {{"sourcePath", src.string()}, {"userId", "u1"}}));
        EXPECT_EQ(error, "Failed to copy skill: No such file or directory (os error 2)") << name;
        EXPECT_EQ(entries(skills), std::set<std::string>{"pdf-tools"}) << name;
        EXPECT_EQ(entries(skills / "pdf-tools"), (std::set<std::string>{"SKILL.md", "helper.py"}));
        EXPECT_EQ(read_file(skills / "pdf-tools" / "SKILL.md"), "old");
    }
    // Once the source is sound the import replaces the old folder, with nothing left aside.
    fs::remove(home.path() / "src" / "pdf-tools" / "lib" / "broken");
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

TEST(ImportSkillLocal, LinkLoopsEndTheCopy) {
    TempHome home;
    auto src = home.path() / "looping";
    write_file(src / "SKILL.md", "x");
    fs::create_directories(src / "a");
    fs::create_directory_symlink("..", src / "a" / "up");
    auto src2 = home.path() / "reaching";
    write_file(src2 / "SKILL.md", "y");
    // A link into the skills folder: the copy would meet its own target.
    fs::create_directories(skills_of(home, "u1"));
    fs::create_directory_symlink(skills_of(home, "u1"), src2 / "skills");
    HostProcess host({}, home.env());
    for (const auto& source : {src, src2}) {
        EXPECT_EQ(err_of(host.call("import_skill_local",
                                   {{"sourcePath", source.string()}, {"userId", "u1"}})),
                  "Failed to copy skill: Too many levels of symbolic links (os error 40)")
            << source;
    }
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

}  // namespace
}  // namespace quorvik::test
