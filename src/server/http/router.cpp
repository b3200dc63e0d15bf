/*
 * Matches a request's method and path against the registered patterns by comparing segments one by
 * one. Adding a route stores its pattern already split; a lookup splits the request path once and
 * walks the routes in order, so the first one that fits both path and method wins. Routes that fit
 * only the path contribute their method to the 405 answer.
 */
#include "server/http/router.hpp"

#include <algorithm>

namespace tarnel::http {
namespace {

// Returns views into `path`, so its text must outlive them. One leading slash is dropped and empty
// segments are kept: "/a/" gives "a" and "", so it does not match the pattern "/a", while "" and
// "/" both give one empty segment.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

template <class Part>
bool match_segments(const std::vector<Part>& pattern_parts, std::string_view path,
                    const std::vector<std::string_view>& path_parts,
                    std::vector<std::pair<std::string, std::string>>& params) {
  // Collected apart so that a failed match leaves `params` untouched.
  std::vector<std::pair<std::string, std::string>> captured;
  for (std::size_t i = 0; i < pattern_parts.size(); ++i) {
    const std::string_view part = pattern_parts[i];
    const bool is_param = part.size() > 2 && part.front() == '{' && part.back() == '}';
    if (is_param && part.ends_with(":path}")) {
      if (i >= path_parts.size()) return false;
      // The rest of the path, slashes included.
      std::size_t offset = 0;
      std::string_view rest = path.substr(path.front() == '/' ? 1 : 0);
      // Each earlier segment counts with its slash: for "/files/a/b" and "/files/{p:path}", i is
      // 1, offset is 6 and the rest is "a/b".
      for (std::size_t k = 0; k < i; ++k) offset += path_parts[k].size() + 1;
      rest = rest.substr(std::min(offset, rest.size()));
      if (rest.empty()) return false;
      // The 7 is the opening brace plus the six characters of ":path}".
      captured.emplace_back(std::string(part.substr(1, part.size() - 7)), std::string(rest));
      params = std::move(captured);
      return true;
    }
    if (i >= path_parts.size()) return false;
    if (is_param) {
      if (path_parts[i].empty()) return false;
      // The path was decoded once already; decoding again would read "%41" in an id as "A".
      captured.emplace_back(std::string(part.substr(1, part.size() - 2)), std::string(path_parts[i]));
    } else if (part != path_parts[i]) {
      return false;
    }
  }
  if (path_parts.size() != pattern_parts.size()) return false;
  params = std::move(captured);
  return true;
}

}  // namespace

bool match_pattern(std::string_view pattern, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params) {
  return match_segments(segments(pattern), path, segments(path), params);
}

void Router::add(Route route) {
  // A pattern is split once here; each request's path once per request.
  std::vector<std::string> parts;
  // Copied into owned strings because the views point into `route.pattern`, which the next line
  // moves away.
  for (const std::string_view part : segments(route.pattern)) parts.emplace_back(part);
  routes_.push_back({std::move(route), std::move(parts)});
}

Router::Match Router::match(Request& request) const {
  Match result;
  const auto path_parts = segments(request.path);
  for (const auto& [route, pattern_parts] : routes_) {
    std::vector<std::pair<std::string, std::string>> params;
    if (!match_segments(pattern_parts, request.path, path_parts, params)) continue;
    if (route.method == request.method) {
      request.path_params = std::move(params);
      // Points into `routes_`, so a later add() can invalidate it.
      result.route = &route;
      // Earlier routes may have matched the path with another method.
      result.allowed_methods.clear();
      return result;
    }
    if (std::find(result.allowed_methods.begin(), result.allowed_methods.end(), route.method) ==
        result.allowed_methods.end()) {
      result.allowed_methods.push_back(route.method);
    }
  }
  return result;
}

bool Router::serves(const Request& request) const {
  Request probe;  // matching fills in path parameters, which the caller's request must not get
  probe.method = request.method;
  probe.path = request.path;
  return match(probe).route != nullptr;
}

}  // namespace tarnel::http
