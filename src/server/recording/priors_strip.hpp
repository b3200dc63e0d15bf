#pragma once
// Leading priors blocks of a prompt text, which matching ignores: a block put
// in front of a prompt by prior injection must not make every later call look
// like it consumed the earlier one's output.
#include <string>
#include <string_view>

namespace tarnel::server::recording {

// When `text`, after optional white space, begins with one or more blocks
// ("<tarnel-priors" + word boundary + anything but ">" up to ">", then anything
// up to the first "</tarnel-priors>", case ignored), each optionally followed
// by one "\n\n", returns the text after them; otherwise `text` unchanged.
std::string_view strip_priors_blocks_exact(std::string_view text);

}  // namespace tarnel::server::recording
