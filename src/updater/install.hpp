#pragma once
// Installing a release on Linux: the artifact is a .tar.gz of the installed
// program folder. It is unpacked into a new folder beside the running one,
// checked, and swapped into place by rename; the old folder stays under the
// new folder's temporary name until the new program has started and removes
// it. A folder the user cannot write (a system package) is refused before
// anything is written.

#include "support/expected.hpp"
#include "support/semver.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvik::updater {

// The file in a program folder that names the version it holds. Only a folder
// that has one was installed as a program folder and may be replaced.
inline constexpr std::string_view kVersionFile = "VERSION";
// A version and a line end fit many times over; an update's file is outside input.
inline constexpr std::uint64_t kMaxVersionFileBytes = 256;

struct ProgramFolder {
    std::string dir;         // canonical path of the folder
    std::string executable;  // file name of the program inside it
    std::string path() const { return dir + "/" + executable; }
};

// The folder of the running executable.
Expected<ProgramFolder> running_program_folder();
// A given folder (canonicalised) and the program's file name in it.
Expected<ProgramFolder> program_folder_at(const std::string& dir, std::string executable);

// Whether an update may replace the folder; the error says why not.
Expected<void> check_replaceable(const ProgramFolder& folder);

// The version named by a folder's VERSION file.
Expected<Semver> folder_version(const std::string& dir);

struct Installed {
    std::string previous;  // where the old program folder now is
};

// Unpacks the verified artifact beside the folder, checks that it holds the
// program and that its VERSION is `expected` and newer than `running`, then
// swaps it into place. On failure the program folder is untouched and the
// unpacked folder is removed.
Expected<Installed> install_artifact(const ProgramFolder& folder, const std::string& artifact,
                                     const Semver& expected, const Semver& running);

// Puts the previous folder back (a restart into the new one failed).
Expected<void> roll_back(const ProgramFolder& folder, const Installed& installed);

// Removes what earlier updates left beside the folder: previous program
// folders and half-unpacked ones. Called once the program has started.
void remove_update_leftovers(const ProgramFolder& folder);

}  // namespace quorvik::updater
