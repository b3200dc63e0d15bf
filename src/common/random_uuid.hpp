#pragma once
// Random (version 4) UUIDs in their canonical lower-case text form.
#include <string>

namespace tarnel {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" from the operating system's random source.
// Throws std::runtime_error when no random bytes can be drawn.
std::string random_uuid4();

}  // namespace tarnel
