#pragma once
// Agent connections: the server URL and project agent token of a project that
// records to a shared server, kept in the OS credential store under service
// "tarnel-agent", account the project id, as a compact JSON object with
// sorted keys ({"agent_token":"...","server_url":"..."}). The recording
// client reads and writes the same entries.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnel::project {

inline constexpr const char* AGENT_CREDENTIAL_SERVICE = "tarnel-agent";
inline constexpr const char* CREDENTIAL_STORE_ABSENT_MESSAGE =
    "OS credential storage is required for Tarnel agent tokens. Install the Tarnel package with keyring support "
    "and retry.";
// Why a project is recorded as local when no store can be asked (the usual case on
// a machine without a desktop session, so no advice to install anything).
inline constexpr const char* CREDENTIAL_STORE_UNAVAILABLE_REASON = "no OS credential store is available to this process";

// The credential store failed a write, or holds an unusable entry.
struct AgentConnectionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// server_url: trimmed, without trailing "/", http:// or https://.
// agent_token: trimmed, non-empty. Treat as immutable.
struct AgentConnection {
  std::string server_url;
  std::string agent_token;
  bool operator==(const AgentConnection&) const = default;
};

// The trimmed value; each throws std::invalid_argument with its message
// ("Project ID is required.", "Server URL is required.", "Server URL must
// start with http:// or https://.", "Agent token is required.").
std::string normalize_project_id(std::string_view project_id);
std::string normalize_server_url(std::string_view server_url);
std::string normalize_agent_token(std::string_view agent_token);

// The stored secret text of a connection.
std::string agent_connection_secret(const AgentConnection& connection);

// The connection held by a stored secret; nullopt for an empty secret. Anything
// but an object with a valid "server_url" and "agent_token" throws
// AgentConnectionError naming the project.
std::optional<AgentConnection> parse_agent_connection_secret(const std::string& project_id,
                                                             const std::string& secret);

// Validates (std::invalid_argument, before the store is touched), then writes
// the entry, replacing an earlier one. Throws AgentConnectionError when the
// store fails or is absent. Thread-safe.
AgentConnection store_agent_connection(std::string_view project_id, std::string_view server_url,
                                       std::string_view agent_token);

// The stored connection, or nullopt when there is none. When the store is
// absent or the read fails, the project is treated as local (nullopt) and one
// line on standard error says so; a missing entry stays silent. Throws
// std::invalid_argument for an empty project id and AgentConnectionError for
// an unusable entry. Thread-safe.
std::optional<AgentConnection> load_agent_connection(std::string_view project_id);

}  // namespace tarnel::project
