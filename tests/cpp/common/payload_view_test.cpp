/*
 * Checks the functions that turn a captured payload into its display view and its raw/to_show
 * envelope. Most of the checking comes from a JSON fixture: a case names an operation,
 * operations() maps that name to a call returning text, and the text is compared exactly with the
 * expected output. The other tests build their own inputs for key collisions, unusable arguments,
 * very deep and very wide payloads, and invalid UTF-8.
 */
#include "common/payload_view.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/dotted_keys.hpp"
#include "common/key_exclusion.hpp"
#include "support/fixtures.hpp"

namespace tarnel::payload {
namespace {

using Operation = std::function<std::string(const Value& input, const Value& item)>;

std::string text_of(const Value& value) { return json::dumps(value); }

// Maps the "op" text of a fixture case to a call. The map is static, so the iterators that
// separate calls return belong to one object and can be compared, as the find and end pair in the
// table test needs.
const std::map<std::string, Operation>& operations() {
  static const std::map<std::string, Operation> table = {
      {"flatten_to_show", [](const Value& v, const Value&) { return text_of(flatten_to_show(v)); }},
      {"unflatten_to_show", [](const Value& v, const Value&) { return text_of(unflatten_to_show(v)); }},
      {"ordered_unflatten_list",
       [](const Value& v, const Value& item) {
         // The separator is optional in a case; without one the key separator constant applies.
         return text_of(ordered_unflatten_list(v, item.value("separator", std::string(kKeySeparator))));
       }},
      {"flatten_complete_to_show", [](const Value& v, const Value&) { return text_of(flatten_complete_to_show(v)); }},
      {"filter_dict", [](const Value& v, const Value&) { return text_of(filter_dict(v)); }},
      {"build_tarnel_trace_input_to_show",
       [](const Value& v, const Value&) { return text_of(build_tarnel_trace_input_to_show(v)); }},
      {"build_tarnel_trace_output_to_show",
       [](const Value& v, const Value&) { return text_of(build_tarnel_trace_output_to_show(v)); }},
      {"build_output_to_show",
       [](const Value& v, const Value& item) {
         // A lookup on a const item cannot add a missing member, so a case with this operation
         // must carry api_type.
         return text_of(build_output_to_show(v, item["api_type"].get<std::string>()));
       }},
      {"input_envelope_json",
       [](const Value& v, const Value& item) { return input_envelope_json(v, item["api_type"].get<std::string>()); }},
      {"output_envelope_json",
       [](const Value& v, const Value& item) { return output_envelope_json(v, item["api_type"].get<std::string>()); }},
  };
  return table;
}

// The shared table: every case gives the bytes the Python client writes.
TEST(PayloadView, ReproducesTheSharedTable) {
  const Value table = testing::load_fixture("envelope_view.json");
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(table["cases"].empty());
  for (const Value& item : table["cases"]) {
    const std::string name = item["name"].get<std::string>();
    const auto operation = operations().find(item["op"].get<std::string>());
    // An unknown operation has to end the test here, because the end iterator must not be
    // dereferenced below.
    ASSERT_NE(operation, operations().end()) << name;
    const Value input = json::parse_tolerant(item["input"].get<std::string>());
    // Catching inside the loop ties an exception to the case that raised it and lets the later
    // cases still run.
    try {
      EXPECT_EQ(operation->second(input, item), item["output"].get<std::string>()) << name;
    } catch (const std::exception& error) {
      ADD_FAILURE() << name << ": " << error.what();
    }
  }
}

TEST(PayloadView, ExcludesTheSharedTableKeysAsPythonDoes) {
  const Value table = testing::load_fixture("envelope_view.json");
  ASSERT_FALSE(table["excluded_keys"].empty());
  for (const Value& item : table["excluded_keys"]) {
    const std::string key = item["key"].get<std::string>();
    EXPECT_EQ(should_exclude_key(key), item["excluded"].get<bool>()) << key;
  }
}

// A user's edit of a view is refused where capture keeps a literal key.
TEST(PayloadView, StrictUnflattenRefusesCollidingKeys) {
  // The collision is tried with the short key first and last, against a nested object, two levels
  // down, and inside a list element. In the first input "a" would have to be both the number 1 and
  // an object holding "b".
  for (const char* colliding : {R"({"a": 1, "a.b": 2})", R"({"a.b": 2, "a": 1})", R"({"x.a": 1, "x": {"a": 2}})",
                                R"({"x.a.b": 2, "x.a": 1})", R"({"l": [{"p": 1, "p.q": 2}]})"}) {
    EXPECT_THROW(unflatten_to_show_strict(json::parse_tolerant(colliding)), KeyCollisionError) << colliding;
  }
  // Sharing a prefix is no collision: "a.b" and "a.c" both go under "a", and "d.y" joins the
  // object already at "d". For such input the strict form must agree with the lenient one.
  const Value fine = json::parse_tolerant(R"({"a.b": 1, "a.c": 2, "d": {"x": 1}, "d.y": 2})");
  EXPECT_EQ(json::dumps(unflatten_to_show_strict(fine)), json::dumps(unflatten_to_show(fine)));
  // The loop above already shows that this input throws; this block looks at the key the error
  // reports, which is the longer "a.b" and not "a".
  try {
    unflatten_to_show_strict(json::parse_tolerant(R"({"a": 1, "a.b": 2})"));
  } catch (const KeyCollisionError& error) {
    EXPECT_EQ(error.key, "a.b");
  }
}

TEST(PayloadView, RefusesAnUnusableRebuildRequest) {
  EXPECT_THROW(ordered_unflatten_list(Value::array()), std::invalid_argument);
  EXPECT_THROW(ordered_unflatten_list(json::parse_tolerant(R"({"a.b": 1})"), ""), std::invalid_argument);
}

// Deeper than the parser of the Python client goes: the view is built without
// exhausting the stack, and the part below the depth limit is JSON text.
TEST(PayloadView, WalksVeryDeepPayloadsWithoutRecursingThroughThem) {
  std::string text;
  // Each round opens an object and a list, so 1500 rounds nest 3000 levels around the single 1.
  for (int i = 0; i < 1500; ++i) text += R"({"k": [)";
  text += "1";
  for (int i = 0; i < 1500; ++i) text += "]}";
  const Value raw = json::parse_tolerant(text);
  for (const std::string_view api_type : {"httpx.Client.send", "tarnel.trace"}) {
    const Value input = json::parse_tolerant(input_envelope_json(raw, api_type));
    EXPECT_TRUE(input["to_show"].is_object()) << api_type;
  }
  const std::string view = json::dumps(filter_dict(raw));
  // The escaped quotes show that the lower part became one string value instead of further nested
  // members.
  EXPECT_NE(view.find(R"("{\"k\": [{\"k\": [)"), std::string::npos);
  EXPECT_TRUE(unflatten_to_show(json::parse_tolerant(R"({"l": )" + text + "}")).is_object());
}

// Wide payloads keep every member, in order (and stay linear: no member search
// per insertion).
TEST(PayloadView, KeepsEveryMemberOfWidePayloads) {
  Value raw = Value::object();
  Value messages = Value::array();
  for (int i = 0; i < 20000; ++i) messages.push_back(Value{{"role", "user"}, {"content", std::to_string(i)}});
  raw["messages"] = std::move(messages);
  // Appending straight to the member list skips the search for an existing key. That is correct
  // only because "k0" to "k19999" differ from each other and from "messages".
  Value::object_t& members = raw.get_ref<Value::object_t&>();
  for (int i = 0; i < 20000; ++i) members.emplace_back("k" + std::to_string(i), i);
  const Value view = filter_dict(raw);
  ASSERT_EQ(view.size(), 20001u);
  EXPECT_EQ(view["messages"].size(), 20000u);
  EXPECT_EQ(view["messages"][19999]["content"], "19999");
  EXPECT_EQ(std::next(view.begin(), 1).key(), "k0");
}

TEST(PayloadView, EnvelopeOfInvalidUtf8IsWrittenWithReplacementCharacters) {
  // The byte c3 starts a two-byte sequence that never ends, and ff never occurs in UTF-8. Each
  // becomes one replacement character, in keys as well as values, written as an ASCII escape.
  const Value raw = {{"body", std::string("caf\xc3")}, {std::string("k\xff"), 1}};
  EXPECT_EQ(input_envelope_json(raw, "requests.Session.send"),
            R"({"raw": {"body": "caf\ufffd", "k\ufffd": 1}, "to_show": {"body": "caf\ufffd", "k\ufffd": 1}})");
}

}  // namespace
}  // namespace tarnel::payload
