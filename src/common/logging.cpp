/*
 * Creates the spdlog loggers and gives their sinks one shared line format. A record that passes
 * its logger's level reaches the sink, whose PythonLineFormatter writes the time, the optional
 * logger name, the level and the redacted message. The console logger is a function-local static,
 * while file loggers are kept by name in a map that is read and changed only under registry_mutex.
 * one_line is not applied by the formatter, so callers must run outside text through it before
 * logging.
 */
#include "common/logging.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/paths.hpp"
#include "common/redaction.hpp"
#include "common/type_name.hpp"

namespace tarnel::logging {
namespace {

// "%(asctime)s - [%(name)s - ]%(levelname)s - %(message)s" with the message redacted.
class PythonLineFormatter final : public spdlog::formatter {
 public:
  explicit PythonLineFormatter(bool with_name) : with_name_(with_name) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto since_epoch = msg.time.time_since_epoch();
    // Rounding down rather than toward zero keeps the remainder between 0 and 999 ms, even for
    // times before the epoch. A time of 12.042 s gives second 12 and the text ",042".
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::time_t when = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    // localtime_r fills the caller's own struct; plain localtime shares one buffer, which two
    // sinks formatting at once could overwrite.
    localtime_r(&when, &local);
    char stamp[32];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    fmt::format_to(std::back_inserter(dest), "{},{:03d} - ", std::string_view(stamp, length), millis);
    if (with_name_) fmt::format_to(std::back_inserter(dest), "{} - ", msg.logger_name);
    const std::string message =
        redaction::redact_secret_like_text(std::string_view(msg.payload.data(), msg.payload.size()));
    fmt::format_to(std::back_inserter(dest), "{} - {}\n", python_level_name(msg.level), message);
  }

  // spdlog copies formatters through clone, so the copy must carry with_name_ or its lines would
  // change form.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<PythonLineFormatter>(with_name_);
  }

 private:
  bool with_name_;
};

std::mutex registry_mutex;
std::map<std::string, std::shared_ptr<spdlog::logger>>& file_loggers() {
  static auto* loggers = new std::map<std::string, std::shared_ptr<spdlog::logger>>();  // lives for the process
  return *loggers;
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // escaped as control characters. With it UTF-8 text passes unchanged, while a line feed
    // becomes the four characters "\x0a".
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view python_level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARNING";
    case Level::err: return "ERROR";
    case Level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

std::shared_ptr<spdlog::logger> console_logger() {
  // The language runs this initialiser once even when several threads make the first call
  // together.
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(std::make_unique<PythonLineFormatter>(true));
    auto created = std::make_shared<spdlog::logger>("Tarnel", std::move(sink));
    created->set_level(Level::critical);
    created->flush_on(Level::trace);
    return created;
  }();
  return logger;
}

std::shared_ptr<spdlog::logger> create_file_logger(const std::string& log_file,
                                                   const std::optional<std::string>& logger_name, Level level) {
  const std::string name = logger_name.value_or(log_file);
  const std::lock_guard<std::mutex> lock(registry_mutex);
  auto& loggers = file_loggers();
  // The lookup comes before any file work, so a repeated name neither creates folders nor opens a
  // second sink.
  if (const auto found = loggers.find(name); found != loggers.end()) return found->second;

  const std::filesystem::path path = paths::real_path(paths::expand_user(log_file));
  std::filesystem::create_directories(path.parent_path());
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), /*truncate=*/false);
  sink->set_level(level);
  sink->set_formatter(std::make_unique<PythonLineFormatter>(false));
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
  logger->set_level(level);
  logger->flush_on(Level::trace);
  // The logger is registered only after every step that can throw. A failed folder or file
  // therefore leaves the name free, and a later call can try again.
  loggers.emplace(name, logger);
  return logger;
}

void log_failure(const std::shared_ptr<spdlog::logger>& logger, std::string_view what, const std::exception& failure) {
  // The texts are passed as arguments and not as the format string, so braces inside them are
  // printed as they are.
  if (logger) logger->error("{}\n{}: {}", what, exception_type_name(failure), failure.what());
}

}  // namespace tarnel::logging
