#pragma once
// Keeps the answers given on the I/O thread cheap. A worker route may answer a
// request inline when the route finds it cheap (`Route::inline_when`), but what
// a request costs can grow with what it touches (a recorded call's finalize
// grows with its run). A route whose last inline answer took longer than the
// budget answers on workers for its next requests, then tries inline again.
//
// Used only on the I/O thread, so it holds no lock.
#include <chrono>
#include <unordered_map>

#include "server/http/router.hpp"

namespace tarnel::server {

class InlineBudget {
 public:
  static constexpr std::chrono::microseconds kBudget{1000};
  static constexpr unsigned kRequestsOnWorkers = 63;

  // Whether `route` may answer its next request inline; a refusal counts
  // towards its next try.
  bool allows(const http::Route& route);
  // The time an inline answer of `route` took.
  void record(const http::Route& route, std::chrono::steady_clock::duration took);

 private:
  // Requests each over-budget route still sends to workers.
  std::unordered_map<const http::Route*, unsigned> on_workers_;
};

}  // namespace tarnel::server
