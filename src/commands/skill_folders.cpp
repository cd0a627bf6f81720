// The local OpenClaw agent's skill folders, one set per platform user:
// ~/.quorvik/openclaw/users/<user>/workspace/skills/<skill>/SKILL.md
#include "agents/openclaw_config.hpp"
#include "commands/commands.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/text_case.hpp"
#include "skill_executor/upload.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <utility>

namespace quorvik::commands {

namespace {

using boost::asio::awaitable;

// Far more than any skill brings, and still a bound on a folder that never
// ends (a link into a large tree, a generated file).
constexpr std::uint64_t kMaxSkillBytes = 1024ull * 1024 * 1024;
constexpr std::uint64_t kMaxSkillEntries = 100'000;
// Its links: their texts, held until the copy is whole (a skill has a few
// short ones), and the steps to judge them: a few for each part of a text,
// and still seconds at most for a folder built to make judging slow.
constexpr std::uint64_t kMaxSkillLinkBytes = 16ull * 1024 * 1024;
constexpr std::uint64_t kMaxSkillLinkSteps = 10'000'000;
// How often an import looks again at its skill's place when other imports or
// an uninstall keep changing it.
constexpr int kPlaceTries = 8;
// Imports and saves stage their work in a folder of this name, each in a
// held folder of its own named by the prefix and six random characters.
constexpr const char* kStagingName = ".skill-staging";
constexpr const char* kImportPrefix = ".import-";
constexpr const char* kSavePrefix = ".save-";
// Older releases wrote a new SKILL.md beside the old one first, named
// ".SKILL.md.part-" and eight hex digits.
constexpr std::string_view kOldPartPrefix = ".SKILL.md.part-";

std::string user_dir(const std::string& home, const std::string& user_id) {
    return home + "/.quorvik/openclaw/users/" + user_id;
}

std::string skills_dir(const std::string& home, const std::string& user_id) {
    return user_dir(home, user_id) + "/workspace/skills";
}

// The staging folder at `path`, made when missing. It must be a folder of its
// own: through a link put in its place the work, and the clearing of what
// was left over, would land in whatever folder the link names.
Expected<void> make_staging_folder(const std::string& path) {
    if (auto made = create_folders(path); !made) return made;
    if (is_link(path)) return unexpected(utf8_lossy(path) + " is a symbolic link");
    return {};
}

// The user's own staging folder, beside the workspace, where no skill takes
// a name; and the one inside the skills folder, under the one name that no
// import may take.
std::string own_staging(const std::string& user) {
    return user + "/" + kStagingName;
}

std::string inner_staging(const std::string& skills) {
    return skills + "/" + kStagingName;
}

// Where an import or a save stages what it then renames into the folder
// `into`. A rename crosses no file system nor mount, so the own staging
// folder serves only where it lies on the mount of `into`; the one inside
// the skills folder serves a skills folder elsewhere (a link to another disk,
// a bind mount). When neither does (a skill's folder that is a mount of its
// own), `beside` is set: the work is done in the folder `into` itself.
struct Staging {
    std::string folder;  // where the held folder goes
    bool beside = false;
};

Expected<Staging> staging_folder(const std::string& user, const std::string& skills,
                                 const std::string& into) {
    std::string own = own_staging(user);
    if (auto made = make_staging_folder(own); !made) return unexpected(std::move(made).error());
    auto same = same_file_system(own, into);
    if (!same) return unexpected(std::move(same).error());
    if (*same) return Staging{own};
    std::string inside = inner_staging(skills);
    if (auto made = make_staging_folder(inside); !made) return unexpected(std::move(made).error());
    same = same_file_system(inside, into);
    if (!same) return unexpected(std::move(same).error());
    return Staging{inside, !*same};
}

// An import's held folder names in this file the skill it is for.
constexpr const char* kPlaceRecord = "place";
// A save that works beside SKILL.md names in this file, in its held folder,
// the skill whose folder holds its work (a folder of the held folder's name).
constexpr const char* kBesideRecord = "beside";

std::optional<std::string> read_record(const std::string& path) {
    auto text = read_regular_file(path, 4096);
    if (!text || !is_plain_name(*text) || *text == kStagingName) return std::nullopt;
    return std::move(*text);
}

std::string_view last_name(std::string_view path) {
    return path.substr(path.rfind('/') + 1);
}

// An import cut off where renames take no flags (NFS, 9p), between the
// renames that stand in for an exchange, left the installed skill in its
// held folder ("skill") and the new copy beside it ("skill.exchange"), with
// the skill's place empty: the installed skill goes back to its place. The
// folder may go once nothing in it is the only copy of an installed skill.
bool put_back_installed(const std::string& holder, const std::string& skills,
                        std::string_view command) {
    std::string installed = holder + "/skill";
    if (!entry_exists(installed) || !entry_exists(installed + ".exchange")) return true;
    auto name = read_record(holder + "/" + kPlaceRecord);
    if (!name) {
        log_command(std::string(command) + ": keeps " + loggable(holder) +
                    ", which may hold an installed skill");
        return false;
    }
    auto put = rename_if_free(installed, skills + "/" + *name);
    if (!put) {
        log_command(std::string(command) + ": cannot put back '" + loggable(*name) + "' from " +
                    loggable(holder) + ": " + put.error());
        return false;
    }
    if (*put) {
        log_command(std::string(command) + ": put back '" + loggable(*name) +
                    "', left aside by an import that was cut off");
        return true;
    }
    // Another import took the place meanwhile: the skill there is newer. The
    // one left aside first takes another name, in one step, so that a
    // clearing cut off while it removes the folder leaves nothing that reads
    // as an installed skill to put back.
    if (auto moved = rename_entry(installed, holder + "/superseded"); !moved) {
        log_command(std::string(command) + ": cannot set aside " + loggable(installed) + ": " +
                    moved.error());
        return false;
    }
    return true;
}

// A save cut off while it worked beside SKILL.md left its folder there too.
bool remove_work_beside(const std::string& holder, const std::string& skills,
                        std::string_view command) {
    auto name = read_record(holder + "/" + kBesideRecord);
    if (!name) return true;
    std::string work = skills + "/" + *name + "/" + std::string(last_name(holder));
    if (entry_kind(work) != EntryKind::Folder) return true;
    if (auto removed = remove_tree(work, Unwritable::MakeWritable); !removed) {
        log_command(std::string(command) + ": cannot remove " + loggable(work) + ": " +
                    removed.error());
        return false;
    }
    return true;
}

// Clears what imports and saves that ended before they could clean up (the
// program stopped, or a folder of an old skill was not writable) left in the
// staging folders; what runs meanwhile is held, and stays.
void clear_left_overs(const std::string& user, const std::string& skills,
                      std::string_view command) {
    auto log_failed = [&](const std::vector<std::pair<std::string, std::string>>& failed) {
        for (const auto& [path, why] : failed)
            log_command(std::string(command) + ": cannot remove " + loggable(path) + ": " + why);
    };
    for (const auto& staging : {own_staging(user), inner_staging(skills)}) {
        if (entry_kind(staging) != EntryKind::Folder) continue;
        log_failed(remove_left_over_folders(staging, kImportPrefix, [&](const std::string& held) {
            return put_back_installed(held, skills, command);
        }));
        log_failed(remove_left_over_folders(staging, kSavePrefix, [&](const std::string& held) {
            return remove_work_beside(held, skills, command);
        }));
    }
}

// What puts a folder in a skill's place goes one at a time for each user,
// under the lock of the user's folder: the clearing of left-overs (which may
// put a skill back), an import's claim of the place, and a save's making of
// the skill's folder when it is missing. Where renames take no flags (NFS,
// 9p), the place is empty for a moment while an import exchanges it or a
// clearing puts a skill back; a folder that a save made there meanwhile would
// have the skill dropped as older than it.
Expected<FileHandle> lock_places(const std::string& user) {
    return lock_folder(user);
}

// The part files that an older release's saves, cut off, left beside SKILL.md.
void remove_old_part_files(const std::string& dir) {
    auto listed = read_directory(dir);
    if (!listed) return;
    for (const auto& entry : *listed) {
        std::string_view name = entry.name;
        if (entry.is_dir || name.substr(0, kOldPartPrefix.size()) != kOldPartPrefix) continue;
        std::string_view rest = name.substr(kOldPartPrefix.size());
        if (rest.size() != 8 || !std::all_of(rest.begin(), rest.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            }))
            continue;
        std::string path = dir + "/" + entry.name;
        if (!is_link(path)) remove_file(path);
    }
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

// Why the copy at `staged` has no SKILL.md that leads anywhere where the
// source folder has one, if it has none: a skill installed so would replace
// the one installed before with one without its definition.
std::optional<std::string> skill_md_lost(const std::string& source, const std::string& source_real,
                                         const std::string& staged) {
    std::string skill_md = source + "/SKILL.md";
    EntryKind kind = entry_kind(skill_md);
    if (kind == EntryKind::Missing || path_exists(staged + "/SKILL.md")) return std::nullopt;
    auto not_a_file = [](EntryKind k) -> std::optional<std::string> {
        switch (k) {
            case EntryKind::Fifo:
                return "a FIFO";
            case EntryKind::Device:
                return "a device";
            case EntryKind::Socket:
                return "a socket";
            default:
                return std::nullopt;
        }
    };
    if (kind != EntryKind::Link) {
        // FIFOs, devices and sockets are left out of a copy.
        if (auto what = not_a_file(kind)) return "SKILL.md is " + *what + ", not a file";
        return "SKILL.md changed while it was copied";
    }
    auto text = read_link(skill_md);
    if (!text) return "SKILL.md: " + text.error();
    std::string link = "SKILL.md is a link to '" + utf8_lossy(*text) + "'";
    auto leads_to = canonical_path(skill_md);
    if (!leads_to) return link + " that cannot be followed: " + leads_to.error();
    // As dotfiles managers lay skills out: the copy reads nothing out of the skill.
    if (!is_within(*leads_to, source_real))
        return "SKILL.md is a link to " + utf8_lossy(*leads_to) + ", outside the skill folder";
    if (auto what = not_a_file(entry_kind(*leads_to)))
        return link + ", which leads to " + *what + ", not a file";
    if (entry_kind(staged + "/SKILL.md") == EntryKind::Missing)
        return link +
               ", which an import leaves out: it keeps only relative links that stay "
               "inside the skill folder";
    return "SKILL.md changed while it was copied";
}

CommandOutcome import_skill_blocking(const std::string& source_path, const std::string& user_id) {
    if (!agents::is_valid_user_id(user_id))
        return CommandOutcome::error(agents::invalid_user_id_text(user_id));
    auto home = home_dir();
    if (!home) return CommandOutcome::error("Cannot find home directory");
    std::string skills = skills_dir(*home, user_id);
    if (auto made = create_folders(skills); !made)
        return CommandOutcome::error("Failed to create skills directory: " + made.error());

    // A folder is imported as itself; a file (its SKILL.md, say) as its folder.
    auto found = file_info(source_path);
    std::string source, name;
    if (found && found->is_dir) {
        auto n = last_path_component(source_path);
        if (!n) return CommandOutcome::error("Invalid directory name");
        source = source_path;
        name = *n;
    } else if (found && found->is_regular) {
        auto parent = parent_path(source_path);
        if (!parent) return CommandOutcome::error("Cannot find parent directory");
        auto n = last_path_component(*parent);
        if (!n) return CommandOutcome::error("Invalid parent directory name");
        source = *parent;
        name = *n;
    } else {
        return CommandOutcome::error("Source path does not exist");
    }
    if (name == kStagingName)
        return CommandOutcome::error("Failed to copy skill: the name '" + name +
                                     "' is kept for the staging folder");
    std::string target = skills + "/" + name;

    // Removing the old target must not touch the source, and the copy must not
    // land inside what it copies.
    auto source_canonical = canonical_path(source);
    if (!source_canonical)
        return CommandOutcome::error("Failed to copy skill: " + source_canonical.error());
    auto skills_canonical = canonical_path(skills);
    if (!skills_canonical)
        return CommandOutcome::error("Failed to copy skill: " + skills_canonical.error());
    const std::string& source_real = *source_canonical;
    std::string target_real = (*skills_canonical == "/" ? "" : *skills_canonical) + "/" + name;
    if (source_real != target_real) {
        if (is_within(target_real, source_real))
            return CommandOutcome::error("Failed to copy skill: source folder " + source_real +
                                         " contains the target folder " + target_real);
        if (is_within(source_real, target_real))
            return CommandOutcome::error("Failed to copy skill: target folder " + target_real +
                                         " contains the source folder " + source_real);
        std::string user = user_dir(*home, user_id);
        auto staging = staging_folder(user, skills, skills);
        if (!staging) return CommandOutcome::error("Failed to copy skill: " + staging.error());
        {
            auto places = lock_places(user);
            if (!places) return CommandOutcome::error("Failed to copy skill: " + places.error());
            clear_left_overs(user, skills, "import_skill_local");
        }
        // The copy is made aside and takes the old folder's place only once
        // whole: a failed copy leaves the installed skill as it was, and no
        // half skill for the agent to load.
        auto holder = create_held_temp_folder(staging->folder, kImportPrefix);
        if (!holder) return CommandOutcome::error("Failed to copy skill: " + holder.error());
        std::string staged = holder->path + "/skill";
        auto fail = [&](std::string text) {
            // Where an exchange without flags could not be undone, the
            // installed skill may lie in the holder: it goes back first.
            if (put_back_installed(holder->path, skills, "import_skill_local"))
                (void)remove_tree(holder->path, Unwritable::MakeWritable);
            return CommandOutcome::error(std::move(text));
        };
        // Which skill the holder is for, should the import be cut off while
        // the installed skill lies in it.
        if (auto noted = write_whole_file(holder->path + "/" + kPlaceRecord, name); !noted)
            return fail("Failed to copy skill: " + noted.error());
        // A link out of the skill is left out, never followed; the log says
        // which, so that a user can tell why a file is missing.
        auto left_out = [&](const std::string& path, const std::string& to) {
            log_command("import_skill_local: left out '" + loggable(name + "/" + path) +
                        "', a link to '" + loggable(to) + "' that leads out of the skill folder");
        };
        if (auto copied = copy_tree(
                source, staged,
                {kMaxSkillBytes, kMaxSkillEntries, kMaxSkillLinkBytes, kMaxSkillLinkSteps},
                left_out);
            !copied)
            return fail("Failed to copy skill: " + copied.error());
        if (auto lost = skill_md_lost(source, source_real, staged))
            return fail("Failed to copy skill: " + *lost);
        // Another import or an uninstall of this skill may come between the
        // look at its place and the rename: the place is claimed only while
        // free and swapped only while taken, and looked at again when it
        // changed meanwhile.
        auto places = lock_places(user);
        if (!places) return fail("Failed to copy skill: " + places.error());
        for (int tries = 1;; ++tries) {
            if (entry_exists(target)) {
                // The old folder ends up in the holder, which goes below.
                auto swapped = exchange_entries(staged, target);
                if (swapped) break;
                if (tries < kPlaceTries && !entry_exists(target)) continue;
                return fail("Failed to clean existing skill dir: " + swapped.error());
            }
            auto claimed = rename_if_free(staged, target);
            if (!claimed) return fail("Failed to copy skill: " + claimed.error());
            if (*claimed) break;
            if (tries == kPlaceTries)
                return fail("Failed to copy skill: " + utf8_lossy(target) +
                            " keeps changing under the import");
        }
        *places = FileHandle();  // the old folder's removal holds up no one
        if (auto removed = remove_tree(holder->path, Unwritable::MakeWritable); !removed)
            log_command("import_skill_local: cannot remove " + loggable(holder->path) + ": " +
                        removed.error());
    }
    // Otherwise the source is the skill folder itself: it is already in place.
    log_command("import_skill_local: imported '" + loggable(name) + "' for user '" +
                loggable(user_id) + "'");
    return CommandOutcome::value(json(name));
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
        std::string name = to_lower_unicode(trim_unicode(line.substr(2)));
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

CommandOutcome save_skill_md_blocking(const std::string& content, const std::string& user_id) {
    if (!agents::is_valid_user_id(user_id))
        return CommandOutcome::error(agents::invalid_user_id_text(user_id));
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
    std::string skills = skills_dir(*home, user_id);
    std::string dir = skills + "/" + *name;
    // A link in the skill's place would take SKILL.md wherever it points.
    if (is_link(dir))
        return CommandOutcome::error("Failed to create skill directory: " + utf8_lossy(dir) +
                                     " is a symbolic link");
    std::string user = user_dir(*home, user_id);
    // A skill that a cut-off import left aside is back in its place before a
    // folder is made there. Where SKILL.md is written aside is chosen in the
    // same turn, while the folder is surely there: an uninstall may take it
    // once the turn is over.
    if (auto made = create_folders(user); !made)
        return CommandOutcome::error("Failed to create skill directory: " + made.error());
    auto places = lock_places(user);
    if (!places)
        return CommandOutcome::error("Failed to create skill directory: " + places.error());
    clear_left_overs(user, skills, "save_skill_md_local");
    if (auto made = create_folders(dir); !made)
        return CommandOutcome::error("Failed to create skill directory: " + made.error());
    // Written whole aside, then renamed over it: a write that fails (a full
    // disk) or a program that stops meanwhile leaves the old SKILL.md whole,
    // and a SKILL.md that is a link, or a second name of a file elsewhere, is
    // replaced, never written through.
    auto staging = staging_folder(user, skills, dir);
    *places = FileHandle();
    if (!staging) return CommandOutcome::error("Failed to write SKILL.md: " + staging.error());
    std::string file = dir + "/SKILL.md";
    remove_old_part_files(dir);
    auto holder = create_held_temp_folder(staging->folder, kSavePrefix);
    if (!holder) return CommandOutcome::error("Failed to write SKILL.md: " + holder.error());
    // Where no staging folder shares the skill folder's mount, the work goes
    // into a folder of the holder's name beside SKILL.md, made before the
    // holder names it, so that the clearing only ever takes one made here.
    std::string work = holder->path;
    Expected<void> written;
    bool made_beside = false;
    if (staging->beside) {
        work = dir + "/" + std::string(last_name(holder->path));
        written = create_new_folder(work);
        made_beside = bool(written);
        if (written) written = write_whole_file(holder->path + "/" + kBesideRecord, *name);
    }
    std::string partial = work + "/SKILL.md";
    if (written) written = write_whole_file(partial, content);
    if (written) {
        // Putting the file in place takes its turn too: an uninstall meanwhile
        // would find it in the folder it empties, or have taken the folder
        // from under it; an exchange without flags leaves the place empty for
        // a moment. The folder is made again when an uninstall took it, after
        // any skill that a cut-off import left aside is back.
        places = lock_places(user);
        if (!places) written = unexpected(std::move(places).error());
        if (written) {
            clear_left_overs(user, skills, "save_skill_md_local");
            if (!staging->beside) written = create_folders(dir);
        }
        if (written) written = rename_keeping_mode(partial, file);
    }
    if (made_beside)
        if (auto removed = remove_tree(work); !removed)
            log_command("save_skill_md_local: cannot remove " + loggable(work) + ": " +
                        removed.error());
    if (auto removed = remove_tree(holder->path); !removed)
        log_command("save_skill_md_local: cannot remove " + loggable(holder->path) + ": " +
                    removed.error());
    if (!written) return CommandOutcome::error("Failed to write SKILL.md: " + written.error());
    log_command("save_skill_md_local: saved '" + *name + "' for user '" + loggable(user_id) +
                "' at " + loggable(file));
    return CommandOutcome::null();
}

CommandOutcome clawhub_uninstall_blocking(const std::string& slug, const std::string& user_id) {
    if (!is_plain_name(slug)) return CommandOutcome::error("Invalid skill name: " + slug);
    if (!agents::is_valid_user_id(user_id))
        return CommandOutcome::error(agents::invalid_user_id_text(user_id));
    auto home = home_dir();
    if (!home) return CommandOutcome::error("Cannot find home directory");
    std::string skills = skills_dir(*home, user_id);
    std::string target = skills + "/" + slug;
    // A skill that a cut-off import left aside is installed all the same: it
    // goes back to its place first, so that it goes now rather than come back
    // with the next import or save. The removal takes its turn too, so that
    // another uninstall or an import of the skill meanwhile neither takes
    // files from under it nor puts a new skill in a place it is emptying.
    // Without a user folder there is nothing to clear, nor to remove.
    std::string user = user_dir(*home, user_id);
    auto places = lock_places(user);
    if (places) clear_left_overs(user, skills, "clawhub_uninstall");
    // Only a skill folder is removed: a dangling link or a plain file of that
    // name is no skill folder, so there is nothing to uninstall; nor is the
    // staging folder, which imports and saves may be using.
    auto info = file_info(target);
    if (!info || !info->is_dir || slug == kStagingName) {
        log_command("clawhub_uninstall: skill dir not found for '" + loggable(slug) + "'");
        return CommandOutcome::null();
    }
    if (auto removed = remove_tree(target); !removed)
        return CommandOutcome::error("Failed to remove skill directory: " + removed.error());
    log_command("clawhub_uninstall: removed '" + loggable(slug) + "' for user '" +
                loggable(user_id) + "'");
    return CommandOutcome::null();
}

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

}  // namespace

void add_skill_folder_commands(ipc::Router& router) {
    using namespace ipc;
    router.add("clawhub_uninstall", clawhub_uninstall, text("slug"), text("userId"));
    router.add("import_skill_local", import_skill_local, text("sourcePath"), text("userId"));
    router.add("save_skill_md_local", save_skill_md_local, text("content"), text("userId"));
}

}  // namespace quorvik::commands
