/*
 * Registers the user-interface routes by passing the router and shared state to each group's
 * function. Handlers added through add_ui_route run on the worker execution in the ui lane.
 */
#include "server/ui_api/ui_routes.hpp"

#include "server/ui_api/ui_answers.hpp"

namespace tarnel::server::ui {

void add_ui_route(http::Router& router, const char* method, const char* path,
                  std::function<http::Response(http::Request&)> handler) {
  // The stored lambda owns the handler, while the inner one borrows it and the request just for
  // the answer_ui call.
  router.add({method, path, [handler = std::move(handler)](http::Request& request) {
                return answer_ui([&] { return handler(request); });
              },
              http::Execution::worker, http::Lane::ui});
}

void add_ui_routes(http::Router& router, ServerState& state) {
  add_project_folder_routes(router, state);
  add_project_routes(router, state);
  add_project_access_routes(router, state);
  add_run_list_routes(router, state);
  add_run_routes(router, state);
  add_run_edit_routes(router, state);
  add_server_routes(router, state);
}

}  // namespace tarnel::server::ui
