/*
 * Moves oversized string leaves of a JSON payload into files named by their hash and puts them
 * back on request. Both directions parse the payload, flatten it to key and value entries, edit
 * those entries and rebuild the text; where parsing or rebuilding fails, the caller gets the
 * original text back. Blobs are written before the text that refers to them is returned, so a
 * caller cannot store a reference ahead of its file. A store holds nothing but its folder path,
 * which lets the free functions at the end share one instance.
 */
#include "storage/blob_store.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/constants.hpp"
#include "common/hash_input.hpp"
#include "common/hex_text.hpp"
#include "common/json_text.hpp"
#include "common/unicode.hpp"
#include "storage/flat_payload.hpp"

namespace tarnel::storage {

namespace {

constexpr std::size_t kThreshold = constants::BLOB_EXTERNALIZATION_THRESHOLD;
// The leading dot demands a parent key, so a reference that is itself the top level never matches
// in restore.
const std::string kRefSuffix = std::string(".") + kLargeStringRefKey;

// The cheap byte count rules out most strings before characters are counted. 600,000 two-byte
// characters make 1,200,000 bytes and pass the first test, but fail the second and stay inline.
bool is_large_string(const json::Value& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() > kThreshold && unicode::length(text) > kThreshold;
}

std::optional<json::Value> parse_payload(const std::string& payload) {
  try {
    return json::parse_tolerant(payload, flat_payload::kMaxDepth);
  } catch (const json::ParseError&) {
    return std::nullopt;  // not JSON (or nested too deep): kept as it is
  }
}

[[noreturn]] void throw_io_error(const std::string& what, const std::filesystem::path& path, int error) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

// Writes all of `text` to `path` (created new, owner read/write) and syncs it.
void write_synced_file(const std::filesystem::path& path, std::string_view text) {
  // O_EXCL makes a name that already exists an error instead of writing into another writer's
  // file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_io_error("Cannot create blob file", path, errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw_io_error("Cannot write blob file", path, error);
    }
    // A write may take fewer bytes than offered; the next round continues after them.
    written += static_cast<std::size_t>(n);
  }
  // Syncing before write_blob renames the file keeps the final name from standing for data not yet
  // on disk.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    throw_io_error("Cannot sync blob file", path, error);
  }
  if (::close(fd) != 0) throw_io_error("Cannot close blob file", path, errno);
}

// Eight random bytes give 16 hex digits, which keep simultaneous writers of one blob on separate
// temporary files.
std::string random_suffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Cannot draw random bytes for a blob file name");
  return hex::lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

bool is_valid_ref_id(std::string_view ref_id) {
  if (ref_id.size() != 64) return false;
  for (const char c : ref_id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

BlobStore::BlobStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path BlobStore::get_blob_path(std::string_view ref_id) const {
  if (!is_valid_ref_id(ref_id)) throw std::invalid_argument("Invalid ref_id.");
  return folder_ / (std::string(ref_id) + ".bin");
}

std::optional<std::string> BlobStore::read_blob(std::string_view ref_id) const {
  // get_blob_path would throw here; restore passes in whatever string it finds under the reference
  // key, so a bad id has to count as not found.
  if (!is_valid_ref_id(ref_id)) return std::nullopt;
  const std::filesystem::path path = get_blob_path(ref_id);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Taken before the existence check, which can change errno. A missing file is an ordinary
    // miss, while one that exists but will not open is an error.
    const int error = errno;
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) return std::nullopt;
    throw_io_error("Cannot read blob file", path, error);
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw_io_error("Cannot read blob file", path, EIO);
  return std::move(content).str();
}

void BlobStore::write_blob(const std::string& ref_id, std::string_view text) const {
  const std::filesystem::path target = get_blob_path(ref_id);
  std::error_code error;
  if (std::filesystem::exists(target, error)) return;  // same name, same content
  std::filesystem::create_directories(folder_, error);
  if (error) throw_io_error("Cannot create blob folder", folder_, error.value());
  const std::filesystem::path temporary = folder_ / ("." + ref_id + "." + random_suffix() + ".tmp");
  try {
    write_synced_file(temporary, text);
  } catch (...) {
    // Removal is best effort; the write failure is what the caller sees.
    std::filesystem::remove(temporary, error);
    throw;
  }
  // A concurrent writer of the same string leaves identical bytes, so replacing is harmless.
  std::filesystem::rename(temporary, target, error);
  if (error) {
    // Copied because the removal below reuses the same error object.
    const int code = error.value();
    std::filesystem::remove(temporary, error);
    throw_io_error("Cannot move blob file into place", target, code);
  }
}

std::string BlobStore::externalize(const std::string& payload) const {
  if (payload.size() <= kThreshold) return payload;  // no string can hold more characters than bytes
  auto parsed = parse_payload(payload);
  if (!parsed) return payload;
  std::vector<flat_payload::Entry> entries = flat_payload::flatten(std::move(*parsed));
  std::vector<std::pair<std::string, std::size_t>> blobs;  // ref id, entry index
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!is_large_string(entries[i].value)) continue;
    blobs.emplace_back(hashing::hash_input(entries[i].value.get_ref<const std::string&>()), i);
  }
  if (blobs.empty()) return payload;
  // Blob texts are moved out only after the rebuild is known to keep every value.
  std::vector<std::string> texts;
  texts.reserve(blobs.size());
  for (const auto& [ref_id, index] : blobs) {
    texts.push_back(std::move(entries[index].value.get_ref<std::string&>()));
    // The entry keeps its key and now holds a small object. A string at "a.b" is therefore
    // flattened as "a.b.__tarnel_ref__" when restore reads the payload.
    entries[index].value = json::Value{{kLargeStringRefKey, ref_id}};
  }
  auto rebuilt = flat_payload::rebuild(std::move(entries));
  if (!rebuilt) return payload;  // two keys name one path: kept inline rather than losing one
  // Writing waits until the rebuild has succeeded, so a refused payload leaves no files behind.
  // Equal strings share a ref id, and the second call finds the file present.
  for (std::size_t i = 0; i < blobs.size(); ++i) write_blob(blobs[i].first, texts[i]);
  return json::dumps(*rebuilt);
}

std::string BlobStore::restore(const std::string& payload) const {
  // A plain text search spares payloads without references the parse and rebuild.
  if (payload.find(kLargeStringRefKey) == std::string::npos) return payload;
  auto parsed = parse_payload(payload);
  if (!parsed) return payload;
  std::vector<flat_payload::Entry> entries = flat_payload::flatten(std::move(*parsed));
  bool restored = false;
  for (auto& entry : entries) {
    if (!entry.value.is_string() || !entry.key.ends_with(kRefSuffix)) continue;
    std::optional<std::string> text = read_blob(entry.value.get_ref<const std::string&>());
    if (!text) continue;
    // Cutting the suffix turns "a.b.__tarnel_ref__" back into "a.b", the string's own place.
    entry.key.resize(entry.key.size() - kRefSuffix.size());
    entry.value = std::move(*text);
    restored = true;
  }
  if (!restored) return payload;
  auto rebuilt = flat_payload::rebuild(std::move(entries));
  if (!rebuilt) return payload;
  return json::dumps(*rebuilt);
}

// Created on first use and never destroyed, so it stays usable while other static objects are torn
// down at exit.
const BlobStore& default_blob_store() {
  static const BlobStore* const store = new BlobStore(constants::constants().TARNEL_BLOB_DIR);
  return *store;
}

std::filesystem::path get_blob_path(std::string_view ref_id) { return default_blob_store().get_blob_path(ref_id); }
std::optional<std::string> read_blob(std::string_view ref_id) { return default_blob_store().read_blob(ref_id); }
std::string externalize(const std::string& payload) { return default_blob_store().externalize(payload); }
std::string restore(const std::string& payload) { return default_blob_store().restore(payload); }

}  // namespace tarnel::storage
