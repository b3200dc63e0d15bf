#pragma once
// Reading a recorded payload envelope {"raw": captured data, "to_show": view}
// for the server's recording rules. Never fails: unreadable text reads as an
// empty object.
#include <optional>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::server::recording {

struct WrappedPayload {
  json::Value raw;
  json::Value to_show;
};

// - empty, missing or unparsable text: both {};
// - a JSON value that is not an object: both that value;
// - an object with a "raw" or "to_show" member: raw = its "raw" (null when
//   missing), to_show = its "to_show" when that key is present (even null), else
//   its "raw";
// - any other object: both the object itself.
WrappedPayload load_wrapped_payload(std::optional<std::string_view> text);
// The same reading of an already parsed envelope, whose members move out.
WrappedPayload wrapped_payload_of(json::Value parsed);

}  // namespace tarnel::server::recording
