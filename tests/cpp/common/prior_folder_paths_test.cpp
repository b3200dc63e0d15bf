/*
 * Checks that a folder path expands into its ancestor folders, ending with the folder itself, each
 * with a trailing slash.
 */
#include "common/prior_folder_paths.hpp"

#include <gtest/gtest.h>

namespace tarnel::prior_paths {
namespace {

TEST(PriorFolderPaths, AncestorsRootFirstRootExcluded) {
  using Paths = std::vector<std::string>;
  EXPECT_EQ(folder_ancestors("a/b/c/"), (Paths{"a/", "a/b/", "a/b/c/"}));
  // Leading, doubled and missing final slashes do not change the result.
  EXPECT_EQ(folder_ancestors("/a//b"), (Paths{"a/", "a/b/"}));
  EXPECT_EQ(folder_ancestors(""), Paths{});
  EXPECT_EQ(folder_ancestors("/"), Paths{});
}

}  // namespace
}  // namespace tarnel::prior_paths
