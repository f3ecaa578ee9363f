// Tests of the bounded JSON reader: the same values as Json::parse within the
// limits, the limits themselves, and inputs that made Json::parse slow.
#include "common/json_bounded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalvreth {
namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// [{"a":0},{"a":1},...]
std::string array_of_objects(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "{\"a\":" + std::to_string(i) + "}";
  }
  return text + "]";
}

// {"k0":0,"k1":1,...}
std::string object_with_keys(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

TEST(JsonBounded, GivesWhatJsonParseGives) {
  const std::vector<std::string> inputs = {
      "{}",
      "[]",
      "null",
      "true",
      "-12",
      "18446744073709551615",
      "1.5e3",
      R"("text with \u00e9 and \n")",
      R"({"peerIds":["a","b"],"game":"ATS","config":{"friends":[{"nickname":"x","peer_id":"y"}],"friends_only":true}})",
      // Keys keep the order they came in, as the configuration's fields must.
      R"({"z":1,"a":2,"m":{"y":[1,{"b":null}],"c":false}})",
      // A key given twice: the place of the first, the value of the last.
      R"({"a":1,"b":2,"a":3})",
      // The same with enough keys for the reader to index them.
      R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k2":"again","k10":10})",
      " \t\r\n{ \"spaced\" : [ 1 , 2 ] } \n",
      nested_arrays(64),
      array_of_objects(1000),
      object_with_keys(1000),
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.substr(0, 80));
    auto parsed = parse_json_bounded(input);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value(), Json::parse(input));
    EXPECT_EQ(to_compact(parsed.value()), to_compact(Json::parse(input)));
  }
}

TEST(JsonBounded, RefusesWhatIsNotJsonWithTheReadersMessage) {
  const std::vector<std::string> inputs = {
      "", "{", R"({"a":)", "hello", "{} x", "{\"a\":\"\xff\"}", "[1,]", R"({"a" 1})", "01",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    auto parsed = parse_json_bounded(input);
    ASSERT_FALSE(parsed.ok());
    std::string thrown;
    try {
      const Json unexpected = Json::parse(input);
      ADD_FAILURE() << "Json::parse took it: " << unexpected;
    } catch (const Json::parse_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(parsed.error(), thrown);
  }
}

TEST(JsonBounded, LimitsHoldExactly) {
  const JsonLimits small{4, 10};
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"four levels", nested_arrays(4), ""},
      {"five levels", nested_arrays(5), "nested deeper than 4 levels"},
      {"five levels of objects", R"({"a":{"b":{"c":{"d":{}}}}})", "nested deeper than 4 levels"},
      {"ten values", "[1,2,3,4,5,6,7,8,9]", ""},
      {"eleven values", "[1,2,3,4,5,6,7,8,9,10]", "more than 10 values"},
      {"members count", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10})", "more than 10 values"},
      {"empty objects count", "[{},{},{},{},{},{},{},{},{},{}]", "more than 10 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_bounded(c.input, small);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(parsed.value(), Json::parse(c.input));
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// Inputs that took Json::parse (with or without its callback) seconds or
// hours: with the default limits each is read, or refused, in one pass.
TEST(JsonBounded, HostileShapesAreReadOrRefusedWithinTheLimits) {
  const std::size_t two_mib = 2 << 20;
  std::string empty_objects = "[";
  while (empty_objects.size() < two_mib) empty_objects += "{},";
  empty_objects += "{}]";
  std::string deep_objects;
  while (deep_objects.size() < two_mib) deep_objects += "{\"a\":";
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"2 MiB of empty objects", empty_objects, "more than 262144 values"},
      {"2 MiB of nested objects", deep_objects, "nested deeper than 64 levels"},
      {"2 MiB of brackets", std::string(two_mib, '['), "nested deeper than 64 levels"},
      {"100000 objects", array_of_objects(100000), ""},
      {"100000 keys", object_with_keys(100000), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_bounded(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(parsed->size(), 100000u);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace kalvreth
