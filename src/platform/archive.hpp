#pragma once
// Unpacking a .tar.gz (an update's program folder) into a folder of ours.

#include "support/expected.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvik {

// The most an update's folder may hold, counted as the sizes its files
// declare: a small archive can hold a file of any size (a run of zeros packs
// to almost nothing).
inline constexpr std::uint64_t kMaxUnpackedBytes = 512ull * 1024 * 1024;

// The most work judging an update's links may take: far more than any
// program folder needs.
inline constexpr std::uint64_t kMaxLinkSteps = 10'000'000;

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

}  // namespace quorvik
