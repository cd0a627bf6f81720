/*
 * Locates the program folder, checks whether it may be replaced, and installs an unpacked release
 * over it. install_artifact runs check_replaceable, then unpacks into a fresh folder in the
 * program folder's parent, named with leftover_prefix. It checks that folder's VERSION and
 * executable and swaps the two folders. The returned Installed names the old folder, which
 * roll_back can swap back and remove_update_leftovers later deletes by the same prefix.
 */
#include "updater/install.hpp"

#include "platform/archive.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace quorvik::updater {

namespace {

// Everything before the last slash: "/opt/app" gives "/opt", "/app" gives "/", and a bare "app"
// gives ".".
std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".quorvik-desktop.update-": unpacked releases and, after the swap, the
// previous program folder.
std::string leftover_prefix(const ProgramFolder& folder) {
    return "." + name_of(folder.dir) + ".update-";
}

}  // namespace

Expected<ProgramFolder> program_folder_at(const std::string& dir, std::string executable) {
    auto canonical = canonical_path(dir);
    if (!canonical)
        return unexpected("cannot find the program folder " + dir + ": " + canonical.error());
    return ProgramFolder{*canonical, std::move(executable)};
}

Expected<ProgramFolder> running_program_folder() {
    auto exe = executable_path();
    if (!exe) return unexpected("cannot find the running program: " + exe.error());
    return program_folder_at(parent_of(*exe), name_of(*exe));
}

Expected<Semver> folder_version(const std::string& dir) {
    auto text = read_regular_file(dir + "/" + std::string(kVersionFile), kMaxVersionFileBytes);
    if (!text) {
        std::string why = "cannot read ";
        why.append(kVersionFile).append(": ").append(text.error());
        return unexpected(std::move(why));
    }
    // Surrounding ASCII white space, such as the file's trailing line break, is dropped before
    // parsing.
    auto version = parse_semver(trim_ascii(*text));
    if (!version) {
        return unexpected(std::string(kVersionFile).append(" does not hold a semantic version"));
    }
    return *version;
}

Expected<void> check_replaceable(const ProgramFolder& folder) {
    if (!path_exists(folder.dir + "/" + std::string(kVersionFile)))
        return unexpected("this copy of the program was not installed from a release (its folder " +
                          folder.dir + " has no " + std::string(kVersionFile) +
                          "): update it the way it was built or installed");
    std::string parent = parent_of(folder.dir);
    // The parent must be writable too, since the staging folder and the swap both change entries
    // in it.
    if (!folder_writable(folder.dir) || !folder_writable(parent))
        return unexpected("the program folder " + folder.dir +
                          " cannot be changed by this user (installed by the system's package "
                          "manager?): update it with the tool that installed it");
    return {};
}

Expected<Installed> install_artifact(const ProgramFolder& folder, const std::string& artifact,
                                     const Semver& expected, const Semver& running) {
    if (auto ok = check_replaceable(folder); !ok) return unexpected(ok.error());
    // Staging beside the program folder keeps both on one file system, which an exchange by rename
    // needs.
    auto staging = create_temp_folder(parent_of(folder.dir), leftover_prefix(folder));
    if (!staging) return unexpected("cannot make a folder for the update: " + staging.error());
    // Every check after the staging folder exists returns through fail, which removes that folder;
    // a failed removal is only logged, and the original reason is returned.
    auto fail = [&](std::string why) -> Expected<Installed> {
        if (auto removed = remove_tree(*staging); !removed)
            log_line("[Updater] cannot remove " + *staging + ": " + removed.error());
        return unexpected(std::move(why));
    };
    if (auto unpacked = unpack_tar_gz(artifact, *staging); !unpacked) return fail(unpacked.error());
    auto version = folder_version(*staging);
    if (!version) return fail("the update is no program folder: " + version.error());
    if (!same_precedence(*version, expected))
        return fail("the update holds version " + version->to_string() + ", not the announced " +
                    expected.to_string());
    // Strictly newer: an update to the running version itself is refused as well.
    if (!(*version > running))
        return fail("the update holds version " + version->to_string() +
                    ", which is not newer than the running " + running.to_string());
    if (!is_runnable_file(*staging + "/" + folder.executable))
        return fail("the update holds no program named " + folder.executable);
    // The unpacked folder is private while it is made; the program folder is not.
    if (auto opened = set_folder_mode(*staging, 0755); !opened) return fail(opened.error());
    // After the exchange the staging path holds the old program folder, which is why it is
    // returned as Installed::previous.
    if (auto swapped = exchange_entries(*staging, folder.dir); !swapped)
        return fail("cannot put the update in place: " + swapped.error());
    return Installed{*staging};
}

Expected<void> roll_back(const ProgramFolder& folder, const Installed& installed) {
    // Exchanging the same two entries again restores the old folder; the new one then sits at
    // installed.previous, where remove_update_leftovers will find it by its prefix.
    return exchange_entries(installed.previous, folder.dir);
}

void remove_update_leftovers(const ProgramFolder& folder) {
    std::string parent = parent_of(folder.dir);
    auto entries = read_directory(parent);
    // An unreadable parent folder leaves everything in place, without a log line.
    if (!entries) return;
    std::string prefix = leftover_prefix(folder);
    for (const auto& e : *entries) {
        // Only directories whose names begin with the prefix are removed; compare also fails for
        // names shorter than the prefix.
        if (!e.is_dir || e.name.compare(0, prefix.size(), prefix) != 0) continue;
        if (auto removed = remove_tree(parent + "/" + e.name); removed)
            log_line("[Updater] removed the previous program folder " + parent + "/" + e.name);
        else
            log_line("[Updater] cannot remove " + parent + "/" + e.name + ": " + removed.error());
    }
}

}  // namespace quorvik::updater
