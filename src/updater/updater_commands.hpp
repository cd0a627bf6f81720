#pragma once
// The updater's commands for the page ("plugin:updater|..."): check,
// download, install and download_and_install. A release found by a check and
// a downloaded artifact are handed to the page as resource ids.

#include "ipc/router.hpp"

namespace quorvik::updater {

void add_commands(ipc::Router& router);

}  // namespace quorvik::updater
