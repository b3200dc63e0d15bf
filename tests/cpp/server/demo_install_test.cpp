/*
 * Runs the background demo install that a ServerState owns, from request through progress to
 * success, failure and reset. The installer works on another thread, so the tests poll the status
 * and hold the job open with a future while they look at it.
 */
#include "server/push/demo_install.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server/push/push_hub.hpp"
#include "server/state/server_state.hpp"

namespace tarnel::server {
namespace {

using namespace std::chrono_literals;
using json::Value;

class DemoInstallTest : public ::testing::Test {
 protected:
  // Polls every 10 ms, at most 200 times, so about two seconds. After that it returns the status
  // as it stands, and a stuck install fails the caller's state check instead of hanging the test.
  json::Value wait_until_not_running() {
    for (int i = 0; i < 200; ++i) {
      const Value status = install().status();
      if (status["state"] != "running") return status;
      std::this_thread::sleep_for(10ms);
    }
    return install().status();
  }
  DemoInstall& install() { return state_.demo_install(); }

  ServerState state_{ServerStateOptions{.write_snapshot = [](const storage::ActiveRunSnapshot&) {},
                                        .push_store_reads = std::make_shared<PushStoreReads>()}};
};

TEST(DemoInstallPercent, RoundsHalvesToEven) {
  // 1/8 is 12.5 and goes down to 12, 3/8 is 37.5 and goes up to 38. 9/8 is capped at 100, and a
  // total of zero has no percentage.
  EXPECT_EQ(DemoInstall::percent_of(1, 8), 12);
  EXPECT_EQ(DemoInstall::percent_of(3, 8), 38);
  EXPECT_EQ(DemoInstall::percent_of(9, 8), 100);
  EXPECT_FALSE(DemoInstall::percent_of(1, 0));
}

TEST_F(DemoInstallTest, ASecondRequestWhileRunningStartsNothing) {
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  std::atomic<int> jobs{0};
  install().set_installer([&](const DemoInstallProgress& progress) {
    ++jobs;
    progress("Copying runs", 1, 8);
    finished.wait();
    return Value{{"result", {{"runs", 3}}}};
  });
  EXPECT_EQ(install().request()["state"], "running");
  // Gives the installer time to report 1 of 8, which the second request returns as 12 percent.
  std::this_thread::sleep_for(50ms);
  const Value again = install().request();
  EXPECT_EQ(again["state"], "running");
  EXPECT_EQ(again["percent"], 12);
  finish.set_value();
  const Value done = wait_until_not_running();
  EXPECT_EQ(jobs.load(), 1);
  EXPECT_EQ(done["state"], "succeeded");
  EXPECT_EQ(done["summary"], (Value{{"runs", 3}}));
  EXPECT_EQ(done["percent"], 100);
  EXPECT_TRUE(done["finished_at"].get<std::string>().ends_with("Z"));

  EXPECT_EQ(install().reset()["state"], "idle");
}

TEST_F(DemoInstallTest, WithoutAnInstallerTheInstallFailsSayingSo) {
  install().request();
  const Value done = wait_until_not_running();
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["step"], "Demo install failed");
  EXPECT_EQ(done["error"], "The Foundry demo installer is not part of this build");
}

}  // namespace
}  // namespace tarnel::server
