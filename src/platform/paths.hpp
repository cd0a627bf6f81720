#pragma once
// Well-known folders of the user.

#include "support/expected.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorvik {

// $HOME, else the password database's entry for the user; nullopt when neither.
std::optional<std::string> home_dir();

// The XDG download folder (XDG_DOWNLOAD_DIR of user-dirs.dirs); nullopt when the
// user has none configured.
std::optional<std::string> xdg_download_dir();

// Full path of the running executable, or the system's error text.
Expected<std::string> executable_path();

// The arguments the program was started with, without the program's name.
std::vector<std::string> own_arguments();

// The computer's host name; nullopt when it cannot be read.
std::optional<std::string> host_name();

}  // namespace quorvik
