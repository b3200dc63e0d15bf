#pragma once
// The status of the Foundry demo install and the job that runs it. Every change
// of the record is pushed to UIs as "palantir_demo_install_status".
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json_text.hpp"

namespace tarnel::server {

class ServerState;

// Reports one step of the install: text, current, total.
using DemoInstallProgress = std::function<void(const std::string& step, std::int64_t current, std::int64_t total)>;
// Installs the demo; returns the installer's result ({"skipped": true, "reason"}
// or {"result": ...}). Throws on failure.
using DemoInstaller = std::function<json::Value(const DemoInstallProgress& progress)>;

class DemoInstall {
 public:
  explicit DemoInstall(ServerState& state);

  // The Foundry demo installer; unset, a requested install fails saying so.
  void set_installer(DemoInstaller installer);

  json::Value status();
  json::Value reset();
  // Starts the install unless one runs; returns the record.
  json::Value request();

  // Merges `changes`, stamps `updated_at`, recomputes `percent` and sends a copy.
  json::Value update(const json::Value& changes);

  // Current UTC time to the second with a trailing "Z".
  static std::string now_z();
  // current / total x 100, halves to even, clamped to 0..100; none without a positive total.
  static std::optional<std::int64_t> percent_of(std::int64_t current, std::int64_t total);

 private:
  void run_job(const DemoInstaller& installer);
  static json::Value initial_record();

  ServerState& state_;
  std::mutex mutex_;  // leaf lock: never held while sending or taking another lock
  json::Value record_;
  DemoInstaller installer_;
};

}  // namespace tarnel::server
