#pragma once
// Reads a JSON document of the identity provider (discovery document, key set).
#include <optional>
#include <string>

#include "common/json_text.hpp"

namespace tarnel::server::auth {

// The JSON body of GET `url`; nullopt when there is no answer within
// `timeout_seconds`, the status is 400 or more, or the body is not JSON.
std::optional<json::Value> fetch_json_document(const std::string& url, double timeout_seconds);

}  // namespace tarnel::server::auth
