// Typed JSON reading: the messages that reach the interface inside the
// invalid-args error, and the range checks of unsigned numbers.
#include "common/json_read.hpp"

#include <gtest/gtest.h>

namespace kalvreth::json_read {
namespace {

// Both readers get every value. 65535 (2^16 - 1) is the largest u16, 70000 fits u32 alone, and
// 4294967296 (2^32) is one too large for u32. A number out of range is an invalid value, while a
// fraction, string or null is an invalid type: "80" is not converted.
TEST(JsonRead, UnsignedRanges) {
  struct Case {
    Json value;
    std::string u16;  // "" = accepted
    std::string u32;
  };
  const std::vector<Case> cases = {
      {Json(0), "", ""},
      {Json(65535), "", ""},
      {Json(70000), "invalid value: integer `70000`, expected u16", ""},
      {Json(4294967296ULL), "invalid value: integer `4294967296`, expected u16",
       "invalid value: integer `4294967296`, expected u32"},
      {Json(-1), "invalid value: integer `-1`, expected u16", "invalid value: integer `-1`, expected u32"},
      {Json(1.5), "invalid type: floating point `1.5`, expected u16",
       "invalid type: floating point `1.5`, expected u32"},
      {Json("80"), "invalid type: string \"80\", expected u16", "invalid type: string \"80\", expected u32"},
      {Json(nullptr), "invalid type: null, expected u16", "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) {
    auto a = as_u16(c.value);
    // An accepted value is mapped to "", so one comparison checks both acceptance and the exact
    // error text.
    EXPECT_EQ(a.ok() ? "" : a.error(), c.u16) << c.value.dump();
    auto b = as_u32(c.value);
    EXPECT_EQ(b.ok() ? "" : b.error(), c.u32) << c.value.dump();
  }
  EXPECT_EQ(as_u16(Json(65535)).value(), 65535);
}

TEST(JsonRead, DescribesWhatWasFound) {
  EXPECT_EQ(describe(Json(true)), "boolean `true`");
  EXPECT_EQ(describe(Json::array()), "sequence");
  EXPECT_EQ(describe(Json::object()), "map");
  // Long strings are cut: of 100 characters the first 64 stay, followed by "...".
  EXPECT_EQ(describe(Json(std::string(100, 'a'))), "string \"" + std::string(64, 'a') + "...\"");
  // One wrong element refuses the whole list, and the message describes that element.
  EXPECT_EQ(as_string_list(Json::array({"a", 2})).error(), "invalid type: integer `2`, expected a string");
}

}  // namespace
}  // namespace kalvreth::json_read
