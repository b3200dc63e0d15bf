// tarnel connect-agent: ties an agent folder to a project of a shared server.
// The project id goes into the folder's marker, the server URL and the agent
// token into the OS credential store. No server is contacted.
//
// The token may come from --agent-token, from "--agent-token -" (one line of
// standard input) or from TARNEL_AGENT_TOKEN, so that it need not appear in
// the process list or the shell history.
#include <cstdlib>
#include <iostream>
#include <memory>

#include "cli/tarnel_cmd/commands.hpp"
#include "cli/tarnel_cmd/tool_output.hpp"
#include "common/agent_connection.hpp"
#include "common/paths.hpp"
#include "common/project_marker.hpp"
#include "common/py_url.hpp"
#include "server/app/cors.hpp"

namespace tarnel::cli {
namespace {

struct ConnectOptions {
  std::string project_root;
  std::string server_url;
  std::string project_id;
  std::optional<std::string> agent_token;
};

std::string token_from_stdin() {
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The token travels to this URL with every recorded call; over plain HTTP to
// another machine anyone on the way can read it.
void warn_when_token_travels_in_clear(const std::string& server_url) {
  try {
    const auto url = py_url::urlparse(server_url);
    if (url.scheme == "http" && !server::is_loopback_host(url.hostname().value_or(""))) {
      std::cerr << "Warning: " << server_url
                << " uses plain HTTP; the agent token will cross the network unencrypted. Prefer https://.\n";
    }
  } catch (const py_url::UrlError&) {
  }
}

}  // namespace

CommandRunner add_connect_agent_command(CLI::App& tool) {
  auto* command = tool.add_subcommand("connect-agent", "Connect a local agent folder to an enterprise Tarnel project");
  describe(*command, "Store the project id in the agent folder and the agent token in OS credential storage.");
  auto options = std::make_shared<ConnectOptions>();
  command->add_option("--project-root", options->project_root,
                      "Agent project root where .tarnel/.project_id should be written.")
      ->required();
  command->add_option("--server-url", options->server_url, "Enterprise Tarnel server URL.")->required();
  command->add_option("--project-id", options->project_id, "Tarnel project ID.")->required();
  command->add_option("--agent-token", options->agent_token,
                      "Project-scoped agent token. Use - to read it from standard input; when omitted, "
                      "TARNEL_AGENT_TOKEN is used.");
  return [options] {
    std::string token;
    if (options->agent_token) {
      token = *options->agent_token == "-" ? token_from_stdin() : *options->agent_token;
    } else if (const char* from_env = std::getenv("TARNEL_AGENT_TOKEN")) {
      token = from_env;
    } else {
      std::cerr << "tarnel connect-agent: error: the following arguments are required: --agent-token\n";
      return 2;
    }
    const std::string root = paths::absolute(options->project_root);
    if (!paths::is_dir(root)) return print_json(failure("Directory does not exist: " + root));
    project::AgentConnection connection;
    std::string project_id;
    try {
      project_id = project::normalize_project_id(options->project_id);
      connection = project::store_agent_connection(project_id, options->server_url, token);
      project::write_project_id(root, project_id);
    } catch (const std::exception& e) {
      return print_json(failure(e.what()));
    }
    warn_when_token_travels_in_clear(connection.server_url);
    json::Value out = json::Value::object();
    out["status"] = "ok";
    out["project_root"] = root;
    out["project_id"] = project_id;
    out["server_url"] = connection.server_url;
    out["credential"] = {{"service", project::AGENT_CREDENTIAL_SERVICE}, {"account", project_id}};
    return print_json(out);
  };
}

}  // namespace tarnel::cli
