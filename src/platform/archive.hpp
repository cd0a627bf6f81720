#pragma once
// Unpacking a .tar.gz (an update's program folder) into a folder of ours.

#include "support/expected.hpp"

#include <string>
#include <string_view>

namespace quorvik {

// Unpacks `archive` into `dest`, a folder that exists and is empty. Accepts
// only files, folders, hard links to files of the archive, and symbolic links
// whose target is relative and stays inside `dest`; anything else (devices,
// pipes, absolute paths, "..", a link pointing outside, an entry written
// through a link, the same path twice) ends the unpacking with an error that
// names the entry. Modes keep their execute bits; set-id bits and write access
// for others are dropped. On error what was unpacked stays in `dest`: the
// caller removes the folder.
Expected<void> unpack_tar_gz(const std::string& archive, const std::string& dest);

// The entry path inside the archive folder, normalised ("./a//b/." -> "a/b");
// nullopt-like empty error for paths that leave it (absolute, ".."). An
// empty result names the folder itself.
Expected<std::string> normalize_entry_path(std::string_view path);

// Whether a symbolic link at `link_path` (normalised) pointing to `target`
// stays inside the folder.
bool link_stays_inside(std::string_view link_path, std::string_view target);

}  // namespace quorvik
