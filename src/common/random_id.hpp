#pragma once
// Bytes from the operating system's secure random source.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/random_uuid.hpp"

namespace tarnel::random_id {

// `count` bytes from a cryptographically secure source. Throws std::runtime_error
// when the source fails.
std::vector<std::uint8_t> secure_bytes(std::size_t count);

// A random (version 4) UUID: the same as tarnel::random_uuid4().
inline std::string uuid4() { return random_uuid4(); }

}  // namespace tarnel::random_id
