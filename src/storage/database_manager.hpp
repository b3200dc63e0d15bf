#pragma once
// The storage facade: every stored read and write of the server processes and the
// `tarnel` tool goes through the one process-wide DatabaseManager, `DB()`.
//
// The facade is composed of operation groups (RunsMixin, LlmCallsMixin, ...). No
// group keeps a backend of its own: each operation asks `backend()` at the moment
// of the call, so a run-time switch takes effect at the next backend call, also
// in the middle of a facade operation made of several calls.
//
// Thread safety: every member may be called from any thread. One re-entrant lock
// guards the backend slot only; backend calls run outside it, on a shared
// reference that keeps the old backend alive until its last call returns.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "storage/backend_selection.hpp"
#include "storage/backend_source.hpp"
#include "storage/llm_calls_mixin.hpp"
#include "storage/access_mixin.hpp"
#include "storage/annotations_mixin.hpp"
#include "storage/priors_mixin.hpp"
#include "storage/projects_mixin.hpp"
#include "storage/users_mixin.hpp"
#include "storage/runs_mixin.hpp"

namespace tarnel::storage {

class DatabaseManager : public RunsMixin, public LlmCallsMixin, public ProjectsMixin,
                        public UsersMixin, public AccessMixin, public PriorsMixin,
                        public AnnotationsMixin {
 public:
  explicit DatabaseManager(BackendSelection selection);
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  // The backend object. The first access (and the first after `reset_backend`)
  // builds it from the effective storage settings while holding the lock, so two
  // threads never build two. A failed build leaves the slot empty and throws:
  // std::invalid_argument naming an unknown backend, NotAvailableError for a kind
  // this build lacks, or the backend's own construction error. Every later access
  // tries again.
  std::shared_ptr<DatabaseBackend> backend() override;

  // Makes the next access build a fresh backend. First resets the connection
  // state of the kind that is configured now (failures, an unknown name included,
  // are logged and ignored; runs outside the lock), then empties the slot. Calls
  // already running on the old backend finish on it. Never throws.
  void reset_backend();

  // Shut-down: closes the connections of the current backend when it offers
  // ConnectionCloser; otherwise (or with no backend built yet) does nothing.
  void close_all_connections();

  // Always none: storage never filters by user; routes decide who sees what.
  std::optional<std::string> user_id() const override { return std::nullopt; }

 private:
  std::shared_ptr<DatabaseBackend> create_backend();

  BackendSelection selection_;
  std::recursive_mutex lock_;
  std::shared_ptr<DatabaseBackend> slot_;
};

// The process's DatabaseManager, built on first use with the default selection.
// It holds no backend until an operation needs one and is never destroyed.
DatabaseManager& DB();

}  // namespace tarnel::storage
