#pragma once
// What prepare read of the input envelopes of the last few prepared calls of a
// run, so that finalize, which usually sends back the very text that prepare
// read, neither decodes it again nor keeps the decoded envelope meanwhile. An
// entry is handed out only for byte-identical text, and at most once.
// Thread-safe.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/recording/node_update.hpp"

namespace tarnel::server {

// What finalize needs of a call's input envelope, read for one api type.
struct PreparedInputReading {
  std::string api_type;
  std::string provider;  // the model provider the input names, "" when unknown
  recording::InputFacts facts;
};

class PreparedInputCache {
 public:
  using Payload = std::shared_ptr<const PreparedInputReading>;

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
