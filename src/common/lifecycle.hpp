#pragma once
// The lifecycle event line: "TARNEL_EVENT " and a compact JSON object, one line
// on standard output per state change of a server process, for a supervising
// parent (the desktop application, or the main server watching its inference
// sub-server). Object keys in order: "type" ("lifecycle"), "component"
// ("backend" or "inference"), "state" ("starting", "ready", "failed",
// "stopped"), then the payload entries whose value is not null.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::lifecycle {

inline constexpr std::string_view LIFECYCLE_PREFIX = "TARNEL_EVENT ";

// Payload entries in the order they are written ("host", "port", "pid", "message").
using PayloadEntries = std::vector<std::pair<std::string, json::Value>>;

// True when TARNEL_LIFECYCLE_STDIO is exactly "1"; read at every call.
bool lifecycle_stdio_enabled();

// The line without its line end. Null entries are left out; a text "message" is
// redacted, since error texts can carry connection strings or keys.
std::string format_lifecycle_line(std::string_view component, std::string_view state,
                                  const PayloadEntries& payload = {});

// When lifecycle lines are on, writes the line and "\n" to `out` under the
// process-wide emission lock and flushes at once, so lines of several threads
// never interleave. Returns false only when that write or flush failed (the
// reader closed the pipe: the process must ignore SIGPIPE); the caller decides
// whether that matters. Thread-safe.
bool emit_lifecycle_event(std::string_view component, std::string_view state, const PayloadEntries& payload = {},
                          std::FILE* out = stdout);

// The event object of one line, extra keys included, or nullopt when the line
// does not begin exactly with LIFECYCLE_PREFIX, the rest is not JSON (a trailing
// line break is fine), not an object, its "type" is not "lifecycle", or its
// "component" or "state" is not a text. Never throws on line content.
std::optional<json::Value> parse_lifecycle_line(std::string_view line);

}  // namespace tarnel::lifecycle
