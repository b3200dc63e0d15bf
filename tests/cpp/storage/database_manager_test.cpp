// The facade's own logic: backend selection, the lazy slot, run-time switching,
// the optional families. Engine behaviour is tested against real SQLite elsewhere.
#include "storage/database_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/inert_backend.hpp"
#include "storage/errors.hpp"

namespace tarnel::storage {
namespace {

// A backend that remembers the name it was built for and the user argument of three calls, one for
// each kind of operation under test: delete, list and time series. The rest comes from
// `InertBackend`.
struct KindBackend : testing::InertBackend {
  explicit KindBackend(std::string kind) : kind(std::move(kind)) {}
  std::string kind;
  std::vector<OptText> user_filters;  // user arguments the facade passed

  std::int64_t delete_runs_by_ids_query(const TextList&, const OptText& user_id) override {
    user_filters.push_back(user_id);
    return 0;
  }
  Rows get_finished_runs_query(const OptText&, const OptText& user_id) override {
    user_filters.push_back(user_id);
    return {};
  }
  Rows get_tokens_timeseries_query(const std::string&, const std::string&, const std::string&, std::int64_t,
                                   const OptText& user_id) override {
    user_filters.push_back(user_id);
    return {};
  }
};

// Adds `ConnectionCloser` to the recording backend. `KindBackend` does not have it, so the
// shut-down test can compare a backend that can be closed with one that can't.
struct ClosableBackend : KindBackend, ConnectionCloser {
  using KindBackend::KindBackend;
  int closed = 0;
  void close_all_connections() override { ++closed; }
};

// A selection whose settings the test changes and whose builds and resets it counts.
struct Harness {
  std::string configured = "sqlite";
  // Atomic because one test asks for the backend from eight threads, and a build that wrongly ran
  // twice must be counted correctly.
  std::atomic<int> builds = 0;
  std::vector<std::string> resets;
  bool fail_reset = false;
  bool closable = false;

  // The functions hold a pointer to this harness, so the harness must outlive the manager; the
  // tests declare it first. They read its fields when called, which is how a test changes the
  // settings after the manager is made.
  BackendSelection selection() {
    return BackendSelection{
        .configured_backend = [this] { return configured; },
        .build = [this](const std::string& kind) -> std::shared_ptr<DatabaseBackend> {
          // Counted before the object is made, and the name is passed on so that `kind_of` can
          // report it.
          ++builds;
          if (closable) return std::make_shared<ClosableBackend>(kind);
          return std::make_shared<KindBackend>(kind);
        },
        .reset_connections =
            [this](const std::string& kind) {
              // Recorded before the throw, so a failing reset still shows up in the list.
              resets.push_back(kind);
              if (fail_reset) throw std::runtime_error("pool is gone");
            },
    };
  }
};

// The backend must not be null. The cast is to a reference, so a backend of another type throws
// instead of giving a wrong name.
std::string kind_of(const std::shared_ptr<DatabaseBackend>& backend) {
  return dynamic_cast<KindBackend&>(*backend).kind;
}

TEST(DatabaseManager, ConfiguredNameIsTrimmedAndLowerCased) {
  for (const char* configured : {"sqlite", "SQLITE", "sqlite ", " Sqlite\t", "PostgreSQL"}) {
    Harness harness;
    harness.configured = configured;
    DatabaseManager db(harness.selection());
    // The expected name comes from `normalize_backend_name`, so this checks that the facade agrees
    // with it: " Sqlite\t" builds "sqlite".
    EXPECT_EQ(kind_of(db.backend()), normalize_backend_name(configured)) << configured;
  }
}

TEST(DatabaseManager, UnknownNameFailsEveryAccessUntilTheSettingsAreMended) {
  Harness harness;
  harness.configured = " MySQL ";
  DatabaseManager db(harness.selection());
  // Two attempts show that the first error is not taken for a built backend. The message quotes
  // the name as trimmed and lower-cased, 'mysql'.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      db.backend();
      ADD_FAILURE() << "built a backend for mysql";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(),
                   "Unknown database backend 'mysql'. Set db_backend in config.yaml or TARNEL_DB_BACKEND to "
                   "'sqlite', 'mongodb', 'postgresql', or 'palantir'.");
    }
  }
  EXPECT_EQ(harness.builds, 0);
  // The settings are read again on the next access, so the same manager recovers without a reset.
  harness.configured = "sqlite";
  EXPECT_EQ(kind_of(db.backend()), "sqlite");
}

TEST(DatabaseManager, BackendIsBuiltOnceAndShared) {
  Harness harness;
  DatabaseManager db(harness.selection());
  EXPECT_EQ(harness.builds, 0);  // nothing is built before it is needed
  // One slot for each thread, so the threads write to different elements and need no lock. The
  // vector keeps its size while they run, since they hold references into it.
  std::vector<std::shared_ptr<DatabaseBackend>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&db, &slot] { slot = db.backend(); });
  // The slots may be read only after the joins.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(harness.builds, 1);
  for (const auto& backend : seen) EXPECT_EQ(backend, seen.front());
}

TEST(DatabaseManager, SwitchResetsTheNewKindOnlyAndRunningCallsKeepTheOldBackend) {
  Harness harness;
  DatabaseManager db(harness.selection());
  const auto before = db.backend();  // a call in progress holds the old backend

  // The setting changes first, then the reset; the reset reads the new name and so clears the
  // connections of "postgresql" and not those of the old backend.
  harness.configured = "postgresql";
  db.reset_backend();

  EXPECT_EQ(harness.resets, std::vector<std::string>{"postgresql"});
  // The caller's shared pointer keeps the old object alive after the slot is emptied.
  EXPECT_EQ(kind_of(before), "sqlite");
  EXPECT_EQ(kind_of(db.backend()), "postgresql");
  EXPECT_EQ(harness.builds, 2);
}

TEST(DatabaseManager, ResetNeverFails) {
  Harness harness;
  DatabaseManager db(harness.selection());
  db.reset_backend();  // before any backend was built
  db.reset_backend();  // twice in a row
  EXPECT_EQ(harness.builds, 0);

  // Fills the slot, so that the next reset has a backend to drop even though its connection reset
  // throws.
  db.backend();
  harness.fail_reset = true;
  EXPECT_NO_THROW(db.reset_backend());
  harness.configured = "mysql";  // an unknown name is not reset, and not an error here
  EXPECT_NO_THROW(db.reset_backend());
  // Three entries: two from the resets before the first build and one from the reset that threw.
  // The one under "mysql" adds none.
  EXPECT_EQ(harness.resets, (std::vector<std::string>{"sqlite", "sqlite", "sqlite"}));
  harness.configured = "sqlite";
  // Builds again; with the build before the failing reset that makes two. Had the slot stayed
  // full, the count would be one.
  db.backend();
  EXPECT_EQ(harness.builds, 2);  // the slot was emptied all the same
}

TEST(DatabaseManager, FailedBuildLeavesTheSlotEmpty) {
  Harness harness;
  int attempts = 0;
  BackendSelection selection = harness.selection();
  // Replaces just the build step, so `harness.builds` is not counted here and `attempts` takes its
  // place. The first call throws and later ones succeed.
  selection.build = [&](const std::string& kind) -> std::shared_ptr<DatabaseBackend> {
    if (++attempts == 1) throw NotAvailableError("not built");
    return std::make_shared<KindBackend>(kind);
  };
  DatabaseManager db(selection);
  EXPECT_THROW(db.backend(), NotAvailableError);
  EXPECT_EQ(kind_of(db.backend()), "sqlite");
}

TEST(DatabaseManager, ShutDownClosesOnlyBackendsThatHoldConnections) {
  Harness harness;
  harness.closable = true;
  DatabaseManager db(harness.selection());
  db.close_all_connections();  // nothing built: nothing to close, nothing built for it
  EXPECT_EQ(harness.builds, 0);
  auto backend = db.backend();
  db.close_all_connections();
  // The cast also shows that the closable kind was built; the count of one means the early call,
  // made with an empty slot, left no trace.
  EXPECT_EQ(dynamic_cast<ClosableBackend&>(*backend).closed, 1);

  Harness plain;
  DatabaseManager other(plain.selection());
  other.backend();
  EXPECT_NO_THROW(other.close_all_connections());
}

TEST(DatabaseManager, OperationsNeverFilterByUser) {
  Harness harness;
  DatabaseManager db(harness.selection());
  EXPECT_EQ(db.user_id(), std::nullopt);
  db.delete_runs({"a"});
  db.get_finished_runs("p");
  db.get_tokens_timeseries("p", "2024-01-01 00:00:00", "2024-12-31 23:59:59", 3600);
  // A reference into the backend. The temporary pointer goes away at the end of this line, but the
  // manager's slot still holds the object; a reset before the comparison would leave the reference
  // dangling.
  const auto& filters = dynamic_cast<KindBackend&>(*db.backend()).user_filters;
  // One entry for each of the three calls above, each without a user.
  EXPECT_EQ(filters, (std::vector<OptText>{std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace tarnel::storage
