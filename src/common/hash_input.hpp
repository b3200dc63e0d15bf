#pragma once
// Content digests shared with the recording client (embedding source hashes,
// retrieval cache keys, the demo seed).
#include <string>
#include <string_view>

namespace tarnel::hashing {

// Lower-case hex SHA-256 (64 characters) of `data`: raw bytes, or text as its
// UTF-8 bytes. Thread-safe.
std::string hash_input(std::string_view data);

}  // namespace tarnel::hashing
