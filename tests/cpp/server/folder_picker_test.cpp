// The folder picker's command runner: answers, refusals and a dialog left open.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>

#include "server/ui_api/folder_picker.hpp"

namespace tarnel::server::ui {
namespace {

using std::chrono::milliseconds;

TEST(FolderPicker, AnswersTheOutputOfASuccessfulDialogOnly) {
  // The newline that printf adds is missing from the answer.
  EXPECT_EQ(run_picker_command({"sh", "-c", "printf '/home/me/project\\n'"}, milliseconds(5000)), "/home/me/project");
  // The exit status outranks the output: /x is printed, but exit 1 discards it.
  EXPECT_EQ(run_picker_command({"sh", "-c", "echo /x; exit 1"}, milliseconds(5000)), std::nullopt);
  EXPECT_EQ(run_picker_command({"sh", "-c", "true"}, milliseconds(5000)), std::nullopt);
  EXPECT_EQ(run_picker_command({"no-such-dialog-tool"}, milliseconds(5000)), std::nullopt);
}

TEST(FolderPicker, ADialogLeftOpenIsKilledAndReapedAtTheTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  // The command would run for 30 seconds, so returning within five shows that the 200 ms limit
  // ended it.
  EXPECT_EQ(run_picker_command({"sleep", "30"}, milliseconds(200)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  int status = 0;
  // With WNOHANG, waitpid gives 0 for a running child and a pid for an unreaped one; -1 means
  // there are no children.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child left behind
}

}  // namespace
}  // namespace tarnel::server::ui
