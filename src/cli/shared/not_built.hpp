#pragma once
// Commands whose subsystem has not landed yet answer that plainly, with a
// failure exit status, instead of pretending to work.
#include <string_view>

namespace tarnel::cli {

// For `tarnel`: prints {"status": "error", "error": ..., "code": "not_built"}
// indented by 2 and returns exit status 1.
int tool_command_not_built(std::string_view command);

// For `tarnel-server`: writes one line to standard error and returns 1.
int server_command_not_built(std::string_view command);

}  // namespace tarnel::cli
