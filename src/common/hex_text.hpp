#pragma once
// Bytes written as lower-case hexadecimal text.
#include <string>
#include <string_view>

namespace tarnel::hex {

// Two lower-case hex digits per byte of `bytes`, in order.
std::string lower(std::string_view bytes);

}  // namespace tarnel::hex
