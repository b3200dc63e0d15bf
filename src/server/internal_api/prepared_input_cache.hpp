#pragma once
// The decoded input envelopes of the last few prepared calls of a run, so that
// finalize, which usually sends back the very text that prepare read, does not
// decode it again. An entry is handed out only for byte-identical text, and at
// most once. Thread-safe.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/recording/wrapped_payload.hpp"

namespace tarnel::server {

class PreparedInputCache {
 public:
  using Payload = std::shared_ptr<const recording::WrappedPayload>;

  explicit PreparedInputCache(std::size_t capacity = 8) : capacity_(capacity) {}

  // Keeps `payload` as the reading of `input_json` for the call `node_uuid`,
  // replacing what that call had and dropping the oldest entry when full.
  void remember(const std::string& node_uuid, std::string input_json, Payload payload);
  // The call's reading when `input_json` is the text it was read from, else
  // none; either way the call's entry is gone afterwards.
  Payload take(const std::string& node_uuid, std::string_view input_json);

 private:
  struct Entry {
    std::string node_uuid;
    std::string input_json;
    Payload payload;
  };

  std::size_t capacity_;
  std::mutex lock_;
  std::deque<Entry> entries_;
};

}  // namespace tarnel::server
