#pragma once
// Unpacking a .tar.gz (an update's program folder) into a folder of ours.

#include "support/expected.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quorvik {

// The most an update's folder may hold, counted as the sizes its files
// declare: a small archive can hold a file of any size (a run of zeros packs
// to almost nothing).
inline constexpr std::uint64_t kMaxUnpackedBytes = 512ull * 1024 * 1024;

// Unpacks `archive` into `dest`, a folder that exists and is empty. Accepts
// only files, folders, hard links to files of the archive, and symbolic links
// whose target is relative and stays inside `dest`, the archive's other links
// followed; anything else (devices, pipes, absolute paths, "..", a link
// pointing outside, an entry written through a link, the same path twice,
// files that add up to more than `max_bytes`) ends the unpacking with an error
// that names the entry. Modes keep their execute bits; set-id bits and write
// access for others are dropped. On error what was unpacked stays in `dest`:
// the caller removes the folder.
Expected<void> unpack_tar_gz(const std::string& archive, const std::string& dest,
                             std::uint64_t max_bytes = kMaxUnpackedBytes);

// The entry path inside the archive folder, normalised ("./a//b/." -> "a/b");
// nullopt-like empty error for paths that leave it (absolute, ".."). An
// empty result names the folder itself.
Expected<std::string> normalize_entry_path(std::string_view path);

// Symbolic links by their normalised path inside the folder, with their targets.
using LinkMap = std::map<std::string, std::string, std::less<>>;

// Whether a symbolic link at `link_path` (normalised) pointing to `target`
// stays inside the folder when every link of `links` on its way is followed,
// as the system will follow them once they are all in place ("a/b -> .." makes
// "a/b/.." the folder's parent). A chain of more than 40 links counts as
// leaving it.
bool link_stays_inside(std::string_view link_path, std::string_view target,
                       const LinkMap& links = {});

}  // namespace quorvik
