#pragma once
// Plain request and answer records of the HTTP layer. Route handlers take and
// return these and never see a socket, Beast or Asio.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::http {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string value);
  // The first value of that name, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;        // upper-case, e.g. "GET"
  std::string path;          // decoded path without the query, e.g. "/runner/register"
  std::string query;         // raw query string without "?" ("" when none)
  std::vector<std::pair<std::string, std::string>> query_params;  // decoded, in order
  Headers headers;
  std::string body;
  std::string remote_address;
  std::vector<std::pair<std::string, std::string>> path_params;  // filled by the router

  // The first query parameter of that name, or nullopt.
  std::optional<std::string> query_param(std::string_view name) const;
  // The path parameter of that name ("" when the route has none such).
  std::string path_param(std::string_view name) const;
};

class EventStream;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this stream of frames instead of `body`.
  std::shared_ptr<EventStream> stream;
  // Work that changes nothing in any answer, done after this one is sent: on the
  // I/O thread once it is written, before the connection's next request is read;
  // by an application answering from a worker, right after handing it over (so
  // possibly while later requests are handled). Must not throw.
  std::function<void()> after_sent;
  // Work that later requests must see done but this answer need not wait for:
  // answered on the I/O thread, it runs once the answer has been handed to the
  // socket as far as it takes it at once (the client cannot have all of it before),
  // before the thread serves any other request; answered on a worker, before the
  // answer is handed over. Runs before `after_sent`. Must not throw.
  std::function<void()> completes_answer;
};

// A JSON answer: compact, keys in the order the value was built.
Response json_response(int status, const json::Value& body);
// {"detail": message}: the shared authentication, access and runner failures.
Response detail_response(int status, std::string_view message);
// {"error": message}: failures of the user-interface routes.
Response error_response(int status, std::string_view message);
// A plain-text answer.
Response text_response(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");

// Splits and percent-decodes a query string ("+" is a blank, as form encoding says).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
// Percent-decodes a path or query component; invalid escapes stay as they are.
std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace tarnel::http
