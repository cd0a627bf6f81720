#pragma once
// The page's localStorage as the program's web view keeps it on disk: WebKit
// keeps each origin's items in an SQLite file, values in UTF-16. Written only
// while the program is not running; read then, or while it runs, as the web
// engine writes it on its own time. Tests and benchmarks use it to start the
// program with a login or settings that an earlier run would have left.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvik::test {

// The storage file of the page's origin under the program's data folder
// (XDG_DATA_HOME/quorvik, or HOME/.local/share/quorvik).
std::filesystem::path page_storage_file(const std::filesystem::path& data_dir);

// Sets `key` to `value` (creating the folder and file as the program would).
bool write_page_item(const std::filesystem::path& data_dir, const std::string& key,
                     const std::string& value);

// The value of `key`, or nullopt when it is not there (or cannot be read).
std::optional<std::string> read_page_item(const std::filesystem::path& data_dir,
                                          const std::string& key);

// Every key stored, in no particular order.
std::vector<std::string> page_item_keys(const std::filesystem::path& data_dir);

}  // namespace quorvik::test
