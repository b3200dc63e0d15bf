#pragma once
// Tarnel's data folder (~/.tarnel) holds every recorded prompt and answer, the
// run logs and the store's settings: only its owner may read it.
#include <string>

namespace tarnel::private_home {

// Creates `folder` (and its parents) with owner-only access when it is missing,
// and takes group and other access away from an existing one that this user
// owns (created by an earlier version, or under a loose umask). A folder that
// cannot be changed is left as it is: nothing else depends on its mode.
void keep_private(const std::string& folder);

}  // namespace tarnel::private_home
