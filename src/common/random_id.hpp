#pragma once
// Bytes from the operating system's secure random source.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnel::random_id {

// `count` bytes from a cryptographically secure source. Throws std::runtime_error
// when the source fails.
std::vector<std::uint8_t> secure_bytes(std::size_t count);

}  // namespace tarnel::random_id
