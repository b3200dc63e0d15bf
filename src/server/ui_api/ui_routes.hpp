#pragma once
// The user-interface routes under "/ui": projects with their folders, tags,
// members and agent tokens; runs with their lists, graphs, nodes, logs and
// edits; and the server-wide commands.
#include <functional>

#include "server/http/router.hpp"

namespace tarnel::server {
class ServerState;
}

namespace tarnel::server::ui {

void add_project_routes(http::Router& router, ServerState& state);
void add_project_folder_routes(http::Router& router, ServerState& state);
void add_project_access_routes(http::Router& router, ServerState& state);
void add_run_list_routes(http::Router& router, ServerState& state);
void add_run_routes(http::Router& router, ServerState& state);
void add_run_edit_routes(http::Router& router, ServerState& state);
// Shutdown and clear; `shutdown` asks the HTTP server to exit.
void add_server_routes(http::Router& router, ServerState& state);

// All of the above.
void add_ui_routes(http::Router& router, ServerState& state);

// Adds a UI route whose handler answers through answer_ui.
void add_ui_route(http::Router& router, const char* method, const char* path,
                  std::function<http::Response(http::Request&)> handler);

}  // namespace tarnel::server::ui
