#pragma once
// The folder picker: asks the user of the server's machine for a folder through
// the desktop's own dialog. On Linux that is `zenity`, then `kdialog` (a tool
// that is not installed is skipped); on macOS `osascript`. A machine without a
// desktop dialog (a headless server, a container) answers none, as do a
// cancelled dialog, an empty answer and a dialog left open past the time-out.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::server::ui {

inline constexpr const char* kPickerTitle = "Select Project Location";
inline constexpr std::chrono::seconds kPickerTimeout{120};

// The dialog commands tried in order on this platform.
std::vector<std::vector<std::string>> folder_picker_commands();

// Runs `argv` (the program found on PATH) with no input, collects its output, and
// answers the output without its line break when it exits with 0 and says
// something; none otherwise. A child still running after `timeout` is killed
// and reaped.
std::optional<std::string> run_picker_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// The first answer of the platform's dialogs, or none.
std::optional<std::string> pick_directory();

}  // namespace tarnel::server::ui
