/*
 * Stores and loads the server URL and token of a project as one secret in the OS credential store.
 * Both directions trim the project id first, so they address the same entry, and both pass the URL
 * and token through the same normalizers. Failures are treated differently: a failed write throws,
 * a failed read is reported and makes the project local, and an entry that was read but cannot be
 * used throws.
 */
#include "common/agent_connection.hpp"

#include <cstdio>

#include "common/credential_store.hpp"
#include "common/json_text.hpp"
#include "common/unicode.hpp"

namespace tarnel::project {

namespace {

// Returns the error for the caller to throw, so each kind of bad entry gets the same message,
// which names the project but not the content.
AgentConnectionError invalid_stored_credential(const std::string& project_id) {
  return AgentConnectionError("Stored Tarnel agent credential for project '" + project_id +
                              "' is invalid. Run `tarnel connect-agent` again.");
}

// The reason on one line, white space runs made single blanks.
std::string one_line(std::string_view reason) {
  std::string line;
  for (std::string_view word : unicode::py_split(reason)) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

// The line is put together first and written in one call, so output from other threads does not
// land in the middle of it. The reason is flattened because store errors may span several lines.
void report_unreadable_store(const std::string& project_id, std::string_view reason) {
  const std::string line = "Tarnel: could not read the agent connection of project '" + project_id +
                           "' from OS credential storage (" + one_line(reason) +
                           "); recording it as a local project.\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string normalize_project_id(std::string_view project_id) {
  std::string_view normalized = unicode::py_strip(project_id);
  if (normalized.empty()) throw std::invalid_argument("Project ID is required.");
  return std::string(normalized);
}

std::string normalize_server_url(std::string_view server_url) {
  std::string_view normalized = unicode::py_strip(server_url);
  while (!normalized.empty() && normalized.back() == '/') normalized.remove_suffix(1);
  if (normalized.empty()) throw std::invalid_argument("Server URL is required.");
  if (!normalized.starts_with("http://") && !normalized.starts_with("https://")) {
    throw std::invalid_argument("Server URL must start with http:// or https://.");
  }
  return std::string(normalized);
}

std::string normalize_agent_token(std::string_view agent_token) {
  std::string_view normalized = unicode::py_strip(agent_token);
  if (normalized.empty()) throw std::invalid_argument("Agent token is required.");
  return std::string(normalized);
}

// Sorted keys and compact form give the same text for the same connection each time.
std::string agent_connection_secret(const AgentConnection& connection) {
  json::Value secret = json::Value::object();
  secret["agent_token"] = connection.agent_token;
  secret["server_url"] = connection.server_url;
  return json::dumps(secret, json::form_compact_sorted());
}

std::optional<AgentConnection> parse_agent_connection_secret(const std::string& project_id,
                                                             const std::string& secret) {
  // Empty text counts as no entry; anything else has to parse completely or it throws.
  if (secret.empty()) return std::nullopt;
  json::Value data;
  try {
    data = json::parse_tolerant(secret);
  } catch (const json::ParseError&) {
    throw invalid_stored_credential(project_id);
  }
  if (!data.is_object()) throw invalid_stored_credential(project_id);
  auto server_url = data.find("server_url");
  auto agent_token = data.find("agent_token");
  if (server_url == data.end() || !server_url->is_string() || agent_token == data.end() ||
      !agent_token->is_string()) {
    throw invalid_stored_credential(project_id);
  }
  // Stored values are normalized again, so an entry with a trailing slash still loads, while a
  // blank token or another scheme makes it invalid. The normalizers' own exception is replaced by
  // one that names the project.
  try {
    return AgentConnection{normalize_server_url(server_url->get_ref<const std::string&>()),
                           normalize_agent_token(agent_token->get_ref<const std::string&>())};
  } catch (const std::invalid_argument&) {
    throw invalid_stored_credential(project_id);
  }
}

AgentConnection store_agent_connection(std::string_view project_id, std::string_view server_url,
                                       std::string_view agent_token) {
  // All three values are checked before the store is called, so bad input leaves an earlier entry
  // untouched.
  const std::string account = normalize_project_id(project_id);
  AgentConnection connection{normalize_server_url(server_url), normalize_agent_token(agent_token)};
  const std::string prefix = "Could not store Tarnel agent token in OS credential storage: ";
  try {
    credential_store::set_password(AGENT_CREDENTIAL_SERVICE, account, agent_connection_secret(connection));
  } catch (const credential_store::Unavailable&) {
    // An absent store gets the fixed advice text; other failures pass on the store's own reason.
    throw AgentConnectionError(prefix + CREDENTIAL_STORE_ABSENT_MESSAGE);
  } catch (const credential_store::StoreError& error) {
    throw AgentConnectionError(prefix + error.what());
  }
  return connection;
}

std::optional<AgentConnection> load_agent_connection(std::string_view project_id) {
  const std::string account = normalize_project_id(project_id);
  std::optional<std::string> secret;
  try {
    // Only the read is inside the try block. The parse below stays outside, so a damaged entry
    // reaches the caller as an error instead of passing for a local project.
    secret = credential_store::get_password(AGENT_CREDENTIAL_SERVICE, account);
  } catch (const credential_store::Unavailable&) {
    report_unreadable_store(account, CREDENTIAL_STORE_UNAVAILABLE_REASON);
    return std::nullopt;
  } catch (const credential_store::StoreError& error) {
    report_unreadable_store(account, error.what());
    return std::nullopt;
  }
  // No entry is the normal state of a local project, so nothing is printed.
  if (!secret) return std::nullopt;
  return parse_agent_connection_secret(account, *secret);
}

}  // namespace tarnel::project
