#pragma once
// Folder paths of priors. A canonical folder path is "" for the root, else its
// segments joined by "/" with one trailing "/" ("a/b/").
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::prior_paths {

// The folder paths a path implies, root excluded, root first: the path is
// normalised (leading and trailing "/" stripped, empty segments dropped, one
// trailing "/"), then every prefix of its segments is one entry. "a/b/c/" gives
// "a/", "a/b/", "a/b/c/"; "" and "/" give nothing. Never fails.
std::vector<std::string> folder_ancestors(std::string_view path);

}  // namespace tarnel::prior_paths
