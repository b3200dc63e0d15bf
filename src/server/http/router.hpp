#pragma once
// Routes by method and path pattern. Patterns are literal segments and
// "{name}" segments that match one non-empty segment; a final "{name:path}"
// matches the rest of the path. The router tells an unknown path (404) from a
// known path asked with another method (405 with the allowed methods).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http_message.hpp"

namespace tarnel::http {

using Handler = std::function<Response(Request&)>;

// Where a route's handler runs: on a worker thread (everything that may block:
// the store, HTTP calls, flushes) or inline on the I/O thread (cheap answers only).
enum class Execution { worker, inline_on_loop };

// Which worker pool serves a route: agent traffic and UI traffic are kept apart
// so one cannot starve the other.
enum class Lane { agent, ui };

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  Execution execution = Execution::worker;
  Lane lane = Lane::ui;
  // For a worker route: true when this request is cheap enough to answer on
  // the I/O thread after all, which spares it two thread hand-overs. Runs on
  // the I/O thread, so it must be quick and must not throw.
  std::function<bool(const Request&)> inline_when;
};

class Router {
 public:
  // Routes are tried in the order they were added.
  void add(Route route);

  struct Match {
    const Route* route = nullptr;               // set when found
    std::vector<std::string> allowed_methods;   // set on a method mismatch
  };
  // Fills request.path_params on success.
  Match match(Request& request) const;
  // Whether a route takes this method and path.
  bool serves(const Request& request) const;

 private:
  struct AddedRoute {
    Route route;
    std::vector<std::string> pattern_parts;
  };
  std::vector<AddedRoute> routes_;
};

// True when `path` matches `pattern`; captured parameters go to `params`.
bool match_pattern(std::string_view pattern, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params);

}  // namespace tarnel::http
