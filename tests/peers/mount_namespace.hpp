#pragma once

#include <functional>

namespace quorvik::test {

// Runs `body` on a thread of its own in a mount namespace of its own, where
// the hosts it starts run too and its mounts go with it; false when there is
// none to be had (not root). What `body` throws is thrown here.
bool in_mount_namespace(const std::function<void()>& body);

}  // namespace quorvik::test
