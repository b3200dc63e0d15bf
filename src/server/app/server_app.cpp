#include "server/app/server_app.hpp"

#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <cstdint>

#include "common/type_name.hpp"
#include "common/error_detail.hpp"
#include "common/logging.hpp"
#include "common/redaction.hpp"
#include "storage/environment_mask.hpp"

namespace tarnel::server {
namespace {

bool names_query_secret(std::string_view name) {
  return name == "ticket" || redaction::is_sensitive_field_name(name) || storage::names_secret_value(name);
}

// True when a decoded query part holds a secret the log redaction finds, or a
// "name=value" pair (several when "&" was encoded too) whose name is a secret's.
bool carries_query_secret(const std::string& decoded) {
  if (redaction::redact_secret_like_text(decoded) != decoded) return true;
  std::string_view rest = decoded;
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos && names_query_secret(pair.substr(0, eq))) {
      return true;
    }
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

// The path and query for a log line. A query value that carries a credential (a
// WebSocket ticket, a parameter named like a secret, a bearer header sent
// URL-encoded) is masked, and a part whose name carries one is masked whole: the
// log's own redaction sees the query only as sent, still percent-encoded.
std::string loggable_path(const http::Request& request) {
  if (request.query.empty()) return request.path;
  std::string out = request.path + "?";
  std::string_view rest = request.query;
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const std::size_t eq = part.find('=');
    const std::string name = http::percent_decode(part.substr(0, eq), true);
    // A name that hides an "=" or "&" in its encoding is no name to show.
    const bool odd_name = name.find_first_of("=&") != std::string::npos || carries_query_secret(name);
    if (eq != std::string_view::npos && !odd_name && names_query_secret(name)) {
      out.append(part.substr(0, eq + 1)).append(redaction::REDACTED_SECRET);
    } else if (odd_name || carries_query_secret(http::percent_decode(part, true))) {
      out.append(redaction::REDACTED_SECRET);
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

ServerApplication::ServerApplication(AppOptions options, std::shared_ptr<spdlog::logger> logger)
    : options_(std::move(options)),
      logger_(std::move(logger)),
      agent_pool_("tarnel-agent-io", options_.agent_workers, logger_),
      ui_pool_("tarnel-ui-io", options_.ui_workers, logger_) {}

ServerApplication::~ServerApplication() { shutdown_workers(true); }

void ServerApplication::shutdown_workers(bool wait) {
  agent_pool_.shutdown(wait);
  ui_pool_.shutdown(wait);
}

http::Application::HeadVerdict ServerApplication::screen_head(const http::Request& head) {
  HeadVerdict verdict;
  if (options_.local_mode) {
    if (auto refusal = guard_local_request(head, options_.cors, options_.configured_host)) {
      finish(head, {std::move(*refusal), false}, [&verdict](http::Response answer) { verdict.refusal = std::move(answer); });
      return verdict;
    }
  }
  // Recorded payloads can be large; anything else, and outside local mode a request
  // carrying no credential at all (its route refuses it), is not worth more.
  const bool recording_route = head.path.starts_with("/runner/") || head.path.starts_with("/internal/");
  const bool has_credential = head.headers.has("authorization") || head.headers.has("x-tarnel-agent-token");
  if (recording_route && options_.local_mode) return verdict;
  // A credential is only checked by the route: a path no route serves takes none.
  if (recording_route && has_credential && router_.serves(head)) return verdict;
  verdict.body_limit = kUserInterfaceBodyLimit;
  // A declared length over it is answered here, with the headers every answer carries.
  const auto declared = head.headers.get("content-length");
  std::uint64_t length = 0;
  if (declared && std::from_chars(declared->data(), declared->data() + declared->size(), length).ec == std::errc() &&
      length > kUserInterfaceBodyLimit) {
    finish(head, {http::detail_response(413, "Request body too large"), false},
           [&verdict](http::Response answer) { verdict.refusal = std::move(answer); });
  }
  return verdict;
}

http::Response ServerApplication::refuse_unreadable(const http::Request& head, http::Response refusal) {
  // Logged and given the cross-origin headers as every other answer.
  http::Response answer;
  finish(head, {std::move(refusal), false}, [&answer](http::Response finished) { answer = std::move(finished); });
  return answer;
}

void ServerApplication::handle(http::Request request, std::function<void(http::Response)> respond) {
  if (activity_hook_) activity_hook_();

  if (options_.local_mode) {
    if (auto refusal = guard_local_request(request, options_.cors, options_.configured_host)) {
      finish(request, {std::move(*refusal), false}, respond);
      return;
    }
  }
  if (auto preflight = answer_preflight(request, options_.cors)) {
    finish(request, {std::move(*preflight), false}, respond);
    return;
  }

  const auto match = router_.match(request);
  if (match.route == nullptr) {
    http::Response response;
    if (match.allowed_methods.empty()) {
      response = http::detail_response(404, "Not Found");
    } else {
      response = http::detail_response(405, "Method Not Allowed");
      std::string allow;
      for (const auto& method : match.allowed_methods) allow += (allow.empty() ? "" : ", ") + method;
      response.headers.set("allow", allow);
    }
    finish(request, {std::move(response), false}, respond);
    return;
  }

  const http::Route* route = match.route;
  if (route->execution == http::Execution::inline_on_loop) {
    finish(request, run_route(*route, request), respond);
    return;
  }
  if (route->inline_when && inline_budget_.allows(*route) && route->inline_when(request)) {
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome = run_route(*route, request);
    const auto took = std::chrono::steady_clock::now() - start;
    if (auto work = std::move(outcome.response.completes_answer)) {
      // Its time counts against the route's budget: it holds the I/O thread too.
      outcome.response.completes_answer = [this, route, took, work = std::move(work)] {
        const auto began = std::chrono::steady_clock::now();
        work();
        inline_budget_.record(*route, took + (std::chrono::steady_clock::now() - began));
      };
    } else {
      inline_budget_.record(*route, took);
    }
    finish(request, std::move(outcome), respond);
    return;
  }
  auto shared_request = std::make_shared<http::Request>(std::move(request));
  WorkerPool& pool = route->lane == http::Lane::agent ? agent_pool_ : ui_pool_;
  const bool queued = pool.submit([this, route, shared_request, respond] {
    Outcome outcome = run_route(*route, *shared_request);
    if (auto work = std::move(outcome.response.completes_answer)) {
      outcome.response.completes_answer = nullptr;
      work();
    }
    std::function<void()> after_sent = std::move(outcome.response.after_sent);
    outcome.response.after_sent = nullptr;
    finish(*shared_request, std::move(outcome), respond);
    if (after_sent) after_sent();
  });
  if (!queued) finish(*shared_request, {http::detail_response(503, "Server is shutting down"), false}, respond);
}

void ServerApplication::add_websocket(std::string path, std::shared_ptr<http::WebSocketHandler> handler) {
  websockets_.emplace_back(std::move(path), std::move(handler));
}

std::shared_ptr<http::WebSocketHandler> ServerApplication::websocket_handler(const http::Request& request) {
  if (options_.local_mode && guard_local_request(request, options_.cors, options_.configured_host)) return nullptr;
  for (const auto& [path, handler] : websockets_) {
    if (path == request.path) {
      if (activity_hook_) activity_hook_();
      return handler;
    }
  }
  return nullptr;
}

ServerApplication::Outcome ServerApplication::run_route(const http::Route& route, http::Request& request) {
  try {
    return {route.handler(request), false};
  } catch (const std::exception& e) {
    for (const auto& mapper : mappers_) {
      if (auto mapped = mapper(e)) return {std::move(*mapped), false};
    }
    if (logger_) {
      logger_->error("HTTP request crashed method={} path={}\n{}: {}", request.method,
                     logging::one_line(loggable_path(request)),
                     exception_type_name(e), e.what());
    }
  } catch (...) {
    if (logger_) {
      logger_->error("HTTP request crashed method={} path={}\nnon-standard exception", request.method,
                     logging::one_line(loggable_path(request)));
    }
  }
  // Logged once, as crashed: no failed-request line follows.
  return {http::text_response(500, "Internal Server Error"), true};
}

void ServerApplication::finish(const http::Request& request, Outcome outcome,
                               const std::function<void(http::Response)>& respond) {
  http::Response& response = outcome.response;
  add_cors_headers(request, options_.cors, response);
  if (response.status >= 400 && logger_ && !outcome.crashed) {
    if (const auto detail = http::find_error_detail(response.body)) {
      logger_->warn("HTTP request failed method={} path={} status={} detail={}", request.method,
                    logging::one_line(loggable_path(request)), response.status, logging::one_line(*detail));
    } else {
      logger_->warn("HTTP request failed method={} path={} status={}", request.method,
                    logging::one_line(loggable_path(request)), response.status);
    }
  }
  respond(std::move(response));
}

}  // namespace tarnel::server
