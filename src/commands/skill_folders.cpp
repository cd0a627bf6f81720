// The local OpenClaw agent's skill folders, one set per platform user:
// ~/.quorvik/openclaw/users/<user>/workspace/skills/<skill>/SKILL.md
#include "commands/commands.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "skill_executor/upload.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

namespace quorvik::commands {

namespace {

namespace fs = std::filesystem;

// User ids and skill names are joined as one folder name each; anything that
// could step elsewhere (or name the skills folder itself) is refused.
bool is_plain_name(std::string_view s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
}

std::string skills_dir(const std::string& home, const std::string& user_id) {
    return home + "/.quorvik/openclaw/users/" + user_id + "/workspace/skills";
}

bool lexists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The path's parent as the path's own text gives it: "" for a bare name.
std::optional<std::string> parent_path(std::string_view path) {
    path = strip_trailing_separators(path);
    if (path.empty() || path == "/") return std::nullopt;
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = path.substr(0, slash == 0 ? 1 : slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return std::string(parent);
}

// `inner` is `outer` or lies below it (both canonical).
bool is_within(const std::string& inner, const std::string& outer) {
    if (inner == outer || outer == "/") return true;
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '/';
}

struct CopyGuard {
    // Folders on the way down from the source's top: meeting one again is a link loop.
    std::vector<std::pair<dev_t, ino_t>> ancestors;
    // Folders this copy made: meeting one in the source would copy the copy.
    std::set<std::pair<dev_t, ino_t>> created;
};

// Links are followed, as the copy of what they point to; the first error ends it.
std::optional<std::string> copy_dir_recursive(const std::string& from, const std::string& to,
                                              CopyGuard& guard) {
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) return os_error_text(errno);
    std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(guard.ancestors.begin(), guard.ancestors.end(), id) != guard.ancestors.end() ||
        guard.created.count(id))
        return os_error_text(ELOOP);
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return os_error_text(ec.value());
    if (::stat(to.c_str(), &st) == 0) guard.created.emplace(st.st_dev, st.st_ino);

    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(from.c_str()), ::closedir);
    if (!dir) return os_error_text(errno);
    guard.ancestors.push_back(id);
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return os_error_text(errno);
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string source = from + "/" + name;
        std::string target = to + "/" + name;
        if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (auto error = copy_dir_recursive(source, target, guard)) return error;
        } else {
            fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
            if (ec) return os_error_text(ec.value());
        }
    }
    guard.ancestors.pop_back();
    return std::nullopt;
}

CommandOutcome import_skill_blocking(const std::string& source_path, const std::string& user_id) {
    if (!is_plain_name(user_id)) return CommandOutcome::error("Invalid user id: " + user_id);
    auto home = home_dir();
    if (!home) return CommandOutcome::error("Cannot find home directory");
    std::string skills = skills_dir(*home, user_id);
    std::error_code ec;
    fs::create_directories(skills, ec);
    if (ec)
        return CommandOutcome::error("Failed to create skills directory: " +
                                     os_error_text(ec.value()));

    // A folder is imported as itself; a file (its SKILL.md, say) as its folder.
    struct stat st;
    bool found =
        source_path.find('\0') == std::string::npos && ::stat(source_path.c_str(), &st) == 0;
    std::string source, name;
    if (found && S_ISDIR(st.st_mode)) {
        auto n = last_path_component(source_path);
        if (!n) return CommandOutcome::error("Invalid directory name");
        source = source_path;
        name = *n;
    } else if (found && S_ISREG(st.st_mode)) {
        auto parent = parent_path(source_path);
        if (!parent) return CommandOutcome::error("Cannot find parent directory");
        auto n = last_path_component(*parent);
        if (!n) return CommandOutcome::error("Invalid parent directory name");
        source = *parent;
        name = *n;
    } else {
        return CommandOutcome::error("Source path does not exist");
    }
    std::string target = skills + "/" + name;

    // Removing the old target must not touch the source, and the copy must not
    // land inside what it copies.
    std::string source_real = fs::canonical(source, ec).string();
    if (ec) return CommandOutcome::error("Failed to copy skill: " + os_error_text(ec.value()));
    std::string target_real = (fs::canonical(skills, ec) / name).string();
    if (ec) return CommandOutcome::error("Failed to copy skill: " + os_error_text(ec.value()));
    if (source_real != target_real) {
        if (is_within(target_real, source_real))
            return CommandOutcome::error("Failed to copy skill: source folder " + source_real +
                                         " contains the target folder " + target_real);
        if (is_within(source_real, target_real))
            return CommandOutcome::error("Failed to copy skill: target folder " + target_real +
                                         " contains the source folder " + source_real);
        if (lexists(target)) {
            fs::remove_all(target, ec);
            if (ec)
                return CommandOutcome::error("Failed to clean existing skill dir: " +
                                             os_error_text(ec.value()));
        }
        CopyGuard guard;
        if (auto error = copy_dir_recursive(source, target, guard))
            return CommandOutcome::error("Failed to copy skill: " + *error);
    }
    // Otherwise the source is the skill folder itself: it is already in place.
    log_command("import_skill_local: imported '" + name + "' for user '" + user_id + "'");
    return CommandOutcome::value(json(name));
}

std::string to_lower(std::string_view text) {
    static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t cp = 0;
        std::size_t length = 0;
        if (!decode_utf8_char(text, cp, length)) {
            out.push_back(text.front());
            text.remove_prefix(1);
            continue;
        }
        if (cp < 0x80) {
            if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
        } else if (utf8) {
            cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
        }
        append_utf8(out, cp);
        text.remove_prefix(length);
    }
    return out;
}

// The name from YAML front matter ("name:" before the closing "---"), else from
// the first "# " heading, lower-cased with blanks made hyphens.
std::optional<std::string> parse_skill_name(std::string_view content) {
    std::vector<std::string_view> lines;
    for (std::string_view rest = content; !rest.empty();) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(trim_unicode(line));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    if (content.substr(0, 3) == "---") {
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (lines[i] == "---") return std::nullopt;
            if (lines[i].substr(0, 5) == "name:")
                return std::string(trim_unicode(lines[i].substr(5)));
        }
        return std::nullopt;
    }
    for (auto line : lines) {
        if (line.substr(0, 2) != "# ") continue;
        std::string name = to_lower(trim_unicode(line.substr(2)));
        std::replace(name.begin(), name.end(), ' ', '-');
        return name;
    }
    return std::nullopt;
}

bool is_valid_skill_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::optional<int> write_file(const std::string& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return code;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return errno;
    return std::nullopt;
}

CommandOutcome save_skill_md_blocking(const std::string& content, const std::string& user_id) {
    if (!is_plain_name(user_id)) return CommandOutcome::error("Invalid user id: " + user_id);
    auto name = parse_skill_name(content);
    if (!name)
        return CommandOutcome::error(
            "Cannot parse skill name from SKILL.md. Include 'name:' in YAML frontmatter or use "
            "'# skill-name' heading.");
    if (!is_valid_skill_name(*name))
        return CommandOutcome::error("Invalid skill name '" + *name +
                                     "': must contain only lowercase letters, digits, and hyphens");
    auto home = home_dir();
    if (!home) return CommandOutcome::error("Cannot find home directory");
    std::string dir = skills_dir(*home, user_id) + "/" + *name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return CommandOutcome::error("Failed to create skill directory: " +
                                     os_error_text(ec.value()));
    std::string file = dir + "/SKILL.md";
    if (auto code = write_file(file, content))
        return CommandOutcome::error("Failed to write SKILL.md: " + os_error_text(*code));
    log_command("save_skill_md_local: saved '" + *name + "' for user '" + user_id + "' at " +
                utf8_lossy(file));
    return CommandOutcome::null();
}

CommandOutcome clawhub_uninstall_blocking(const std::string& slug, const std::string& user_id) {
    if (!is_plain_name(slug)) return CommandOutcome::error("Invalid skill name: " + slug);
    if (!is_plain_name(user_id)) return CommandOutcome::error("Invalid user id: " + user_id);
    auto home = home_dir();
    if (!home) return CommandOutcome::error("Cannot find home directory");
    std::string target = skills_dir(*home, user_id) + "/" + slug;
    if (!lexists(target)) {
        log_command("clawhub_uninstall: skill dir not found for '" + slug + "'");
        return CommandOutcome::null();
    }
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec)
        return CommandOutcome::error("Failed to remove skill directory: " +
                                     os_error_text(ec.value()));
    log_command("clawhub_uninstall: removed '" + slug + "' for user '" + user_id + "'");
    return CommandOutcome::null();
}

}  // namespace

awaitable<CommandOutcome> import_skill_local(std::string source_path, std::string user_id) {
    auto work = [&] { return import_skill_blocking(source_path, user_id); };
    co_return co_await run_blocking(std::move(work));
}

awaitable<CommandOutcome> save_skill_md_local(std::string content, std::string user_id) {
    auto work = [&] { return save_skill_md_blocking(content, user_id); };
    co_return co_await run_blocking(std::move(work));
}

awaitable<CommandOutcome> clawhub_uninstall(std::string slug, std::string user_id) {
    auto work = [&] { return clawhub_uninstall_blocking(slug, user_id); };
    co_return co_await run_blocking(std::move(work));
}

}  // namespace quorvik::commands
