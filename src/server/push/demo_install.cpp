/*
 * Keeps one JSON record of the demo install and runs the install as a background job. Changes go
 * through update(), which merges them under the mutex and broadcasts a copy after releasing it.
 * request() marks the record running before it starts the job, and run_job() moves it on to
 * skipped, succeeded or failed. That final state is what lets a later request start again.
 */
#include "server/push/demo_install.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "server/push/push_hub.hpp"
#include "server/state/server_state.hpp"

namespace tarnel::server {

DemoInstall::DemoInstall(ServerState& state) : state_(state), record_(initial_record()) {}

json::Value DemoInstall::initial_record() {
  return json::Value{{"state", "idle"},     {"step", nullptr},       {"current", 0},
                     {"total", 0},          {"percent", 0},          {"error", nullptr},
                     {"summary", nullptr},  {"started_at", nullptr}, {"finished_at", nullptr},
                     {"updated_at", nullptr}};
}

std::string DemoInstall::now_z() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

// 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives 38; 5 of 4 is clamped to 100.
std::optional<std::int64_t> DemoInstall::percent_of(std::int64_t current, std::int64_t total) {
  if (total <= 0) return std::nullopt;
  // nearbyint rounds halves to the even neighbour in the default rounding mode.
  const double value = std::nearbyint(static_cast<double>(current) / static_cast<double>(total) * 100.0);
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(value), 0, 100);
}

// request() copies the installer, so a job already started keeps the one it began with.
void DemoInstall::set_installer(DemoInstaller installer) {
  std::lock_guard lock(mutex_);
  installer_ = std::move(installer);
}

json::Value DemoInstall::status() {
  std::lock_guard lock(mutex_);
  return record_;
}

json::Value DemoInstall::update(const json::Value& changes) {
  json::Value copy;
  {
    std::lock_guard lock(mutex_);
    // Only the top-level keys given are replaced; the others keep their values.
    for (const auto& [key, value] : changes.items()) record_[key] = value;
    record_["updated_at"] = now_z();
    const auto total = record_["total"].is_number_integer() ? record_["total"].get<std::int64_t>() : 0;
    const auto current = record_["current"].is_number_integer() ? record_["current"].get<std::int64_t>() : 0;
    // With a positive total the computed value replaces a percent given in `changes`; otherwise
    // the stored percent stays.
    if (const auto percent = percent_of(current, total)) record_["percent"] = *percent;
    copy = record_;
  }
  state_.push().schedule_broadcast(json::Value{{"type", "palantir_demo_install_status"}, {"status", copy}});
  return copy;
}

json::Value DemoInstall::reset() {
  {
    std::lock_guard lock(mutex_);
    record_ = initial_record();
  }
  // The empty update stamps the fresh record and sends it to the UIs.
  return update(json::Value::object());
}

json::Value DemoInstall::request() {
  DemoInstaller installer;
  json::Value copy;
  {
    std::lock_guard lock(mutex_);
    // Checked and set to running under one lock, so of two simultaneous requests only one starts a
    // job. The other gets the current record and nothing is broadcast.
    if (record_["state"] == "running") return record_;
    installer = installer_;
    const json::Value starting{{"state", "running"}, {"step", "Starting demo install"}, {"current", 0},
                               {"total", 1}, {"percent", 0}, {"error", nullptr}, {"summary", nullptr},
                               {"started_at", now_z()}, {"finished_at", nullptr}};
    for (const auto& [key, value] : starting.items()) record_[key] = value;
  }
  copy = update(json::Value::object());
  // Started after the update above, so the starting record is scheduled ahead of the job's own
  // progress. The job uses `this`, so the object must outlive it.
  state_.run_in_background([this, installer] { run_job(installer); }, "palantir-demo-install");
  return copy;
}

void DemoInstall::run_job(const DemoInstaller& installer) {
  try {
    // Thrown inside the try, so a missing installer ends in the failed record like an error of the
    // installer itself.
    if (!installer) throw std::runtime_error("The Foundry demo installer is not part of this build");
    const json::Value result = installer([this](const std::string& step, std::int64_t current, std::int64_t total) {
      update(json::Value{{"state", "running"}, {"step", step}, {"current", current}, {"total", total}, {"error", nullptr}});
    });
    if (result.is_object() && result.value("skipped", false)) {
      const auto reason = result.find("reason");
      update(json::Value{{"state", "skipped"},
                         {"step", reason != result.end() && reason->is_string() && !reason->get<std::string>().empty()
                                      ? *reason
                                      : json::Value("Demo already installed.")},
                         {"current", 1},
                         {"total", 1},
                         {"percent", 100},
                         {"summary", result},
                         {"error", nullptr},
                         {"finished_at", now_z()}});
      return;
    }
    // A result without "result" still counts as success, with a null summary.
    const json::Value summary = result.is_object() && result.contains("result") ? result["result"] : json::Value(nullptr);
    update(json::Value{{"state", "succeeded"}, {"step", "Demo installed"}, {"current", 1}, {"total", 1},
                       {"percent", 100}, {"summary", summary}, {"error", nullptr}, {"finished_at", now_z()}});
    // Reached only after an actual install; a skipped one has returned above.
    state_.push().notify_project_list_changed();
    state_.push().notify_run_list_changed();
    state_.push().notify_priors_changed();
  } catch (const std::exception& e) {
    if (state_.logger()) state_.logger()->error("Palantir demo install failed\n{}", e.what());
    // current and total are left as they were, so a failure at 3 of 4 keeps showing 75 percent.
    update(json::Value{{"state", "failed"}, {"step", "Demo install failed"}, {"error", e.what()}, {"finished_at", now_z()}});
  }
}

}  // namespace tarnel::server
