/*
 * Checks how long strings inside a JSON payload are moved to files and brought back. `externalize`
 * replaces a string above the threshold with a reference object that holds its hash, and `restore`
 * puts the text back; a payload that needs no change, or can't be changed without loss, comes back
 * character for character. The tests work on a temporary folder and look at both the returned text
 * and the files on disk.
 */
#include "storage/blob_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/hash_input.hpp"
#include "common/json_text.hpp"
#include "storage/sqlite_test_support.hpp"

namespace tarnel::storage {
namespace {

// Counted in characters, as the tests just at and just above it show with two-byte text.
constexpr std::size_t kThreshold = 1000000;

// `count` characters, each two UTF-8 bytes, so the text is long in bytes either way.
std::string accented(std::size_t count) {
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) text += "\xc3\xa9";
  return text;
}

// The payload shape used by most tests: the long text under `raw.body`, and next to it a display
// key that has dots in its own name.
std::string envelope(const std::string& content) {
  return json::dumps({{"raw", {{"body", content}}}, {"to_show", {{"messages.0.content", "hi"}}}});
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  // The folder need not exist: a store that has written nothing leaves it missing, and iterating
  // over a missing folder would throw.
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().filename());
  return files;
}

class BlobStoreTest : public ::testing::Test {
 protected:
  // The order of these members matters: `folder` is built from `home`, and `store` from `folder`.
  // Destruction runs in reverse, so the temporary folder outlives the store.
  testing::TempFolder home;
  std::filesystem::path folder = home.path() / "blobs";
  BlobStore store{folder};
};

TEST_F(BlobStoreTest, StringOfExactlyTheThresholdStaysInline) {
  // One million characters are two million bytes here, so a count in bytes would have moved the
  // string out.
  const std::string payload = envelope(accented(kThreshold));
  EXPECT_EQ(store.externalize(payload), payload);
  EXPECT_TRUE(files_in(folder).empty());
}

TEST_F(BlobStoreTest, LongerStringBecomesAReferenceToItsFile) {
  const std::string big = accented(kThreshold + 1);
  // The reference is the hash of the content, which lets the test know the file name beforehand.
  const std::string ref_id = hashing::hash_input(big);

  const std::string stored = store.externalize(envelope(big));

  const json::Value value = json::parse_tolerant(stored);
  EXPECT_EQ(value["raw"]["body"], json::parse_tolerant(R"({"__tarnel_ref__": ")" + ref_id + "\"}"));
  EXPECT_EQ(store.read_blob(ref_id), big);
  EXPECT_EQ(files_in(folder), std::vector<std::filesystem::path>{ref_id + ".bin"});
}

TEST_F(BlobStoreTest, SameStringTwiceWritesOneFile) {
  const std::string big = accented(kThreshold + 5);
  const std::string first = store.externalize(envelope(big));
  // The same text sits twice in this payload and once in the first, at different paths. The
  // content names the file, so three occurrences share one.
  const std::string second = store.externalize(json::dumps({{"other", big}, {"list", {big}}}));
  EXPECT_NE(first, second);
  EXPECT_EQ(files_in(folder).size(), 1u);  // no temporary file left behind either
}

TEST_F(BlobStoreTest, RestoreBringsTheStringBackAndNestsDottedKeys) {
  const std::string big = accented(kThreshold + 1);
  // NaN is not valid in strict JSON; it is here to show that the round trip keeps it when the
  // payload is rewritten.
  const std::string payload =
      json::dumps({{"raw", {{"body", big}, {"temperature", NAN}}}, {"to_show", {{"messages.0.content", "hi"}}}});

  const json::Value restored = json::parse_tolerant(store.restore(store.externalize(payload)));

  EXPECT_EQ(restored["raw"]["body"], big);
  EXPECT_TRUE(std::isnan(restored["raw"]["temperature"].get<double>()));
  // A rewritten payload is rebuilt from dotted keys: the display key comes back nested.
  EXPECT_EQ(restored["to_show"], json::parse_tolerant(R"({"messages": [{"content": "hi"}]})"));
}

TEST_F(BlobStoreTest, UnresolvableReferencesStayAsTheyAre) {
  const std::string missing = std::string(64, 'a');
  const std::vector<std::string> payloads = {
      json::dumps({{"raw", {{"body", {{"__tarnel_ref__", missing}}}}}}),      // no such file
      json::dumps({{"raw", {{"body", {{"__tarnel_ref__", "../../etc/passwd"}}}}}}),  // not a ref id
      json::dumps({{"raw", {{"body", {{"__tarnel_ref__", std::string(64, 'A')}}}}}}),  // upper case
      json::dumps({{"__tarnel_ref__", hashing::hash_input("x")}}),            // top level is not resolved
      "not json but mentions __tarnel_ref__",
  };
  // Compares the text and not the parsed value, so a mere change of layout would fail as well.
  for (const auto& payload : payloads) EXPECT_EQ(store.restore(payload), payload) << payload;
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(BlobStoreTest, PathCollisionKeepsThePayloadInline) {
  // "a.b" and a.b name one flat path: rebuilding would drop one of the values.
  const std::string payload = json::dumps({{"a.b", 1}, {"a", {{"b", accented(kThreshold + 1)}}}});
  // Flattened, both values have the path `a.b`. The string is long enough to be moved out, yet the
  // payload stays whole and no file is written.
  EXPECT_EQ(store.externalize(payload), payload);
  EXPECT_TRUE(files_in(folder).empty());
}

TEST_F(BlobStoreTest, ReferenceIdsAreCheckedBeforeAnyPathIsFormed) {
  EXPECT_TRUE(is_valid_ref_id(std::string(64, 'f')));
  // In turn: empty, one too short, one too long, the right length with a letter outside hex, and a
  // path of exactly 3 + 61 = 64 characters, which a length check alone would let through.
  const std::vector<std::string> bad_ids = {"", std::string(63, 'a'), std::string(65, 'a'),
                                           std::string(63, 'a') + "g", "../" + std::string(61, 'a')};
  for (const std::string& bad : bad_ids) {
    EXPECT_FALSE(is_valid_ref_id(bad)) << bad;
    EXPECT_THROW(store.get_blob_path(bad), std::invalid_argument);
    // Reading answers a bad id with no value, where forming the path throws.
    EXPECT_EQ(store.read_blob(bad), std::nullopt);
  }
  EXPECT_EQ(store.get_blob_path(std::string(64, '0')), folder / (std::string(64, '0') + ".bin"));
}

TEST_F(BlobStoreTest, UnwritableFolderFailsTheExternalize) {
  // The temporary stream closes at the end of the statement, leaving a plain file in the folder's
  // place. This blocks the write without relying on permissions, which would not stop a privileged
  // user. The string must exceed the threshold, or nothing would be written.
  std::ofstream(folder) << "a file where the folder should be";
  EXPECT_THROW(store.externalize(envelope(accented(kThreshold + 1))), std::runtime_error);
}

}  // namespace
}  // namespace tarnel::storage
