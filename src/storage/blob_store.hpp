#pragma once
// Content-addressed store for very large strings of stored payloads.
//
// A string of more than BLOB_EXTERNALIZATION_THRESHOLD (1,000,000) characters is
// written to "<ref id>.bin" in the blob folder and stands in the payload as the
// large-string reference {"__tarnel_ref__": "<ref id>"}, the ref id being the
// lowercase SHA-256 hex digest of its UTF-8 bytes. Files are written once under a
// temporary name, synced and renamed into place, never changed or deleted, so any
// number of threads and processes may share the folder.
//
// Rewriting a payload flattens it to dotted keys and rebuilds it (see
// flat_payload.hpp): on that path, keys containing "." come back nested and
// objects keyed 0..n-1 come back as lists. A payload whose flattening would merge
// two values, one nested deeper than 512 levels, text that is not JSON, and a
// top level that is not an object or list are returned unchanged.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::storage {

inline constexpr const char* kLargeStringRefKey = "__tarnel_ref__";

// True when `ref_id` is exactly 64 characters of "0123456789abcdef".
bool is_valid_ref_id(std::string_view ref_id);

class BlobStore {
 public:
  explicit BlobStore(std::filesystem::path folder);

  // The file of a reference. Throws std::invalid_argument("Invalid ref_id.") when
  // `ref_id` is not a valid reference id, so no path outside the folder is formed.
  std::filesystem::path get_blob_path(std::string_view ref_id) const;

  // The blob's text, or none when the id is invalid or no such file exists.
  // Throws std::runtime_error when an existing file cannot be read.
  std::optional<std::string> read_blob(std::string_view ref_id) const;

  // `payload` with every string leaf over the threshold replaced by its reference,
  // writing each missing blob file first. Returns the text itself, unparsed, when
  // its UTF-8 length is at most the threshold or nothing is replaced. Throws
  // std::runtime_error when a blob file cannot be written (nothing else fails).
  std::string externalize(const std::string& payload) const;

  // `payload` with every nested reference replaced by its blob's text. A reference
  // with an invalid id or a missing file stays as it is; one at the top level is
  // not resolved. Returns the text itself when it holds no "__tarnel_ref__" or
  // nothing is restored.
  std::string restore(const std::string& payload) const;

 private:
  void write_blob(const std::string& ref_id, std::string_view text) const;

  std::filesystem::path folder_;
};

// The store in the home folder's "blobs" folder (TARNEL_BLOB_DIR).
const BlobStore& default_blob_store();

// The operations of the default store.
std::filesystem::path get_blob_path(std::string_view ref_id);
std::optional<std::string> read_blob(std::string_view ref_id);
std::string externalize(const std::string& payload);
std::string restore(const std::string& payload);

}  // namespace tarnel::storage
