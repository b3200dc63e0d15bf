#pragma once
// The `tarnel init` command line shown to a reader as the fix for a missing
// project root or name: "tarnel init" and each given option with its value,
// every word shell-quoted.
#include <optional>
#include <string>

namespace tarnel::cli {

std::string format_init_command(const std::optional<std::string>& project_root,
                                const std::optional<std::string>& project_name,
                                const std::optional<std::string>& project_description);

}  // namespace tarnel::cli
