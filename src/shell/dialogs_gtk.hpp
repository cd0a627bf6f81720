#pragma once
// File dialogs on GTK (GtkFileChooserNative, so a portal is used when the
// desktop offers one). UI thread only; `done` is called once, on the UI
// thread, with nullopt when the user cancels.

#include "ipc/invocation.hpp"
#include "support/unique_function.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorvik::shell {

void show_open_dialog(const FileFilter& filter,
                      UniqueFunction<void(std::optional<std::vector<std::string>>)> done);

void show_save_dialog(const std::string& default_name, const FileFilter& filter,
                      UniqueFunction<void(std::optional<std::string>)> done);

}  // namespace quorvik::shell
