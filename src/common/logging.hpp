#pragma once
// The process's loggers, writing lines in the same form as the Python side:
// - the console logger "Tarnel" (standard error, CRITICAL only, so that it stays
//   silent in the user's terminal), lines "time - Tarnel - LEVEL - message";
// - file loggers for the server's components, appending "time - LEVEL - message"
//   lines to a log file.
// Time is local "YYYY-MM-DD HH:MM:SS,mmm"; level names are DEBUG, INFO, WARNING,
// ERROR and CRITICAL. Every message passes through redact_secret_like_text before
// it is written. Records go only to the logger's own sink, never to another logger.
#include <spdlog/logger.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace tarnel::logging {

using Level = spdlog::level::level_enum;

// The process-wide console logger "Tarnel", created on first use. Thread-safe.
std::shared_ptr<spdlog::logger> console_logger();

// The logger named `logger_name` (default: `log_file` as given), appending to
// `log_file` with "~" expanded and symbolic links resolved; the file's folder is
// created when missing. A name asked for again returns the same logger unchanged
// (its level and file stay as first configured). Logger and file sink both have
// `level`. Every line is flushed as it is written, so several processes can
// append to one file. Thread-safe. Throws std::filesystem::filesystem_error or
// spdlog::spdlog_ex with the system's error when the folder cannot be created or
// the file cannot be opened.
std::shared_ptr<spdlog::logger> create_file_logger(const std::string& log_file,
                                                   const std::optional<std::string>& logger_name = std::nullopt,
                                                   Level level = Level::debug);

// The level's name as Python's logging writes it ("WARNING", ...).
std::string_view python_level_name(Level level);

// Outside text (a request path, say) made safe to put inside one log line:
// control characters, line breaks included, become "\xNN", so that no request can
// write a line of its own into the log.
std::string one_line(std::string_view text);

// Logs a caught failure at ERROR: `what`, then the failure's type and message on
// the next line. Does nothing without a logger.
void log_failure(const std::shared_ptr<spdlog::logger>& logger, std::string_view what, const std::exception& failure);

}  // namespace tarnel::logging
