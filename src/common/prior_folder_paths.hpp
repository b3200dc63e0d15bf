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

// True for "" and for one or more segments each followed by "/", where no
// segment is empty or starts with "." and ".." appears nowhere ("a/", "a/b/";
// not "a", "/a/", "a//b/", "a/../b/", "a..b/", "a/.hidden/").
bool is_canonical_prior_path(std::string_view path);

}  // namespace tarnel::prior_paths
