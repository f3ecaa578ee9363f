// The inventory protocol's wire rules on their own: splitting a request,
// reading a block index, reducing a file name to its final component, the
// request builders, and a seeded random-input run over all three readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/file_names.hpp"
#include "common/text.hpp"
#include "services/config_manager.hpp"
#include "services/p2p/protocol.hpp"
#include "support/fuzz.hpp"

namespace kalvreth::p2p::protocol {
namespace {

using namespace std::string_literals;

const std::string kReplacement = "\xEF\xBF\xBD";

std::string join(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '|';
    out += fields[i];
  }
  return out;
}

// Printable form of a test input for failure messages.
std::string shown(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST(SplitRequest, Fields) {
  struct Case {
    std::string input;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"", {""}},
      {"LIST", {"LIST"}},
      {"LIST|", {"LIST", ""}},
      {"|", {"", ""}},
      {"||", {"", "", ""}},
      {"DATA|ATS|x.scs|0", {"DATA", "ATS", "x.scs", "0"}},
      {"DATA|ATS|x.scs|0|", {"DATA", "ATS", "x.scs", "0", ""}},
      // No trimming of anything, white space and line breaks included.
      {" INFO | ATS |x.scs\n", {" INFO ", " ATS ", "x.scs\n"}},
      // A lone invalid byte becomes U+FFFD; the bars around it stay.
      {"INFO|\xFF|x", {"INFO", kReplacement, "x"}},
      {"LIST|ATS\x80", {"LIST", "ATS" + kReplacement}},
      // A lead byte directly before the bar must not swallow it.
      {"LIST\xE2|ATS", {"LIST" + kReplacement, "ATS"}},
      {"LIST\xC3|ATS", {"LIST" + kReplacement, "ATS"}},
      // Valid multi-byte text passes unchanged.
      {"INFO|ATS|caf\xC3\xA9.scs", {"INFO", "ATS", "caf\xC3\xA9.scs"}},
      // NUL is valid UTF-8 and is kept.
      {"DATA|ATS|x\0y|1"s, {"DATA", "ATS", "x\0y"s, "1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_request(c.input), c.fields) << shown(c.input);
}

TEST(SplitRequest, TruncatedMultiByteSequenceKeepsTheFollowingBar) {
  // However many replacement characters a cut sequence yields, the bar that
  // follows it still separates two fields.
  for (const std::string& prefix : {"\xF0\x9F"s, "\xF0\x9F\x98"s, "\xE2\x82"s, "\xED\xA0"s}) {
    const auto fields = split_request("DATA" + prefix + "|ATS|x|0");
    ASSERT_EQ(fields.size(), 4u) << shown(prefix);
    EXPECT_EQ(fields[1], "ATS");
    EXPECT_TRUE(text::is_valid_utf8(fields[0])) << shown(fields[0]);
    EXPECT_TRUE(fields[0].starts_with("DATA" + kReplacement)) << shown(fields[0]);
  }
}

TEST(ReadBlockIndex, Table) {
  struct Case {
    std::string field;
    std::uint64_t index;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"+", 0},
      {"+5", 5},
      {"++5", 0},
      {"-1", 0},
      {"-0", 0},
      {"12a", 0},
      {"a12", 0},
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"+007", 7},
      {" 1", 0},
      {"1 ", 0},
      {"1.0", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"+18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},
      {"18446744073709551620", 0},
      {"99999999999999999999", 0},
      {"000000000000000000000000000042", 42},
      // Digits of other scripts are not decimal digits here.
      {"\xD9\xA3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(read_block_index(c.field), c.index) << "field \"" << shown(c.field) << "\"";
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(FinalComponent, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> component;
  };
  const std::vector<Case> cases = {
      {"x.scs", "x.scs"},
      {"../x.scs", "x.scs"},
      {"../../x.scs", "x.scs"},
      {"a/b/x.scs", "x.scs"},
      {"a\\b\\x.scs", "x.scs"},
      {"a/b\\x.scs", "x.scs"},
      {"/abs/x.scs", "x.scs"},
      {"sub/../x.scs", "x.scs"},
      {"..x.scs", "..x.scs"},
      {"x.scs.", std::nullopt},
      {".hidden", ".hidden"},
      {"...", std::nullopt},
      {" x.scs ", std::nullopt},
      {" x.scs", " x.scs"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"dir/", std::nullopt},
      {"dir\\", std::nullopt},
      {"a/..", std::nullopt},
      {"a\\.", std::nullopt},
      {"/", std::nullopt},
      {"x.scs\0y"s, std::nullopt},
      {"dir/x\0"s, std::nullopt},
      {"C:x.scs", std::nullopt},
      {"C:\\mods\\x.scs", "x.scs"},
      {"x.scs:stream", std::nullopt},
      {"x\xFF.scs", std::nullopt},
      {"caf\xC3\xA9.scs", "caf\xC3\xA9.scs"},
      // Windows device names, in any case, with or without an extension;
      // names that only begin like one are ordinary.
      {"CON", std::nullopt},
      {"con.scs", std::nullopt},
      {"Nul.tar.gz", std::nullopt},
      {"aux .zip", std::nullopt},
      {"a/PRN.txt", std::nullopt},
      {"COM1.scs", std::nullopt},
      {"lpt9", std::nullopt},
      {"COM\xC2\xB9.scs", std::nullopt},
      {"CONIN$", std::nullopt},
      {"conout$.txt", std::nullopt},
      {"COM0.scs", "COM0.scs"},
      {"COM10.scs", "COM10.scs"},
      {"CONSOLE.scs", "CONSOLE.scs"},
      {"nul_mod.scs", "nul_mod.scs"},
      {"my con.scs", "my con.scs"},
      // Trailing dots and spaces, which Windows drops; streams and
      // characters it forbids; control characters.
      {"x.scs ", std::nullopt},
      {"x..", std::nullopt},
      {"x.scs::$DATA", std::nullopt},
      {"a<b.scs", std::nullopt},
      {"a>b.scs", std::nullopt},
      {"a\"b.scs", std::nullopt},
      {"a|b.scs", std::nullopt},
      {"a?b.scs", std::nullopt},
      {"a*b.scs", std::nullopt},
      {"a\tb.scs", std::nullopt},
      {"a\x7F"
       "b.scs",
       std::nullopt},
      // At most 250 UTF-16 units, so that name and ".part" fit 255.
      {std::string(246, 'n') + ".scs", std::string(246, 'n') + ".scs"},
      {std::string(247, 'n') + ".scs", std::nullopt},
      // "é" is one unit (two bytes); a character outside the basic plane two.
      {repeat("\xC3\xA9", 246) + ".scs", repeat("\xC3\xA9", 246) + ".scs"},
      {repeat("\xF0\x9F\x9A\x9A", 123) + ".scs", repeat("\xF0\x9F\x9A\x9A", 123) + ".scs"},
      {repeat("\xF0\x9F\x9A\x9A", 124) + ".scs", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(final_component(c.name), c.component) << "name \"" << shown(c.name) << "\"";
}

TEST(RequestBuilders, FormatsAndRoundTrips) {
  EXPECT_EQ(list_request("ATS"), "LIST|ATS");
  EXPECT_EQ(list_request(""), "LIST|");
  EXPECT_EQ(info_request("ETS2", "x.scs"), "INFO|ETS2|x.scs");
  // No escaping: a bar in a name is a bar on the wire.
  EXPECT_EQ(info_request("ATS", "a|b.scs"), "INFO|ATS|a|b.scs");
  EXPECT_EQ(data_request("ATS", "x.scs", 0), "DATA|ATS|x.scs|0");
  EXPECT_EQ(data_request("ETS2", "sub/x.scs", 18446744073709551615ULL), "DATA|ETS2|sub/x.scs|18446744073709551615");

  for (const std::uint64_t index : {0ULL, 1ULL, 41ULL, 1ULL << 40, 18446744073709551615ULL}) {
    const auto fields = split_request(data_request("ATS", "x.scs", index));
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], "DATA");
    EXPECT_EQ(read_block_index(fields[3]), index);
  }
}

TEST(GameKeys, OnlyTheTwoExactKeys) {
  config_manager::Config c;
  c.ats_path = "/mods/ats";
  c.ets2_path = "/mods/ets2";
  EXPECT_TRUE(is_game_key("ATS"));
  EXPECT_TRUE(is_game_key("ETS2"));
  for (const char* key : {"", "ats", "Ats", "ETS", "ets2", " ATS", "ATS ", "ATS\n"}) {
    EXPECT_FALSE(is_game_key(key)) << key;
    EXPECT_EQ(mod_folder(c, key), "") << key;
  }
  EXPECT_EQ(mod_folder(c, "ATS"), "/mods/ats");
  EXPECT_EQ(mod_folder(c, "ETS2"), "/mods/ets2");
}

// What a block index field means, decided independently of the reader.
std::uint64_t expected_index(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return 0;
  return value;
}

// Random text over the characters that matter to the readers: separators,
// digits, signs, dots, NUL, colons and bytes that are not UTF-8 on their own.
std::string random_input(std::mt19937& rng) {
  static const std::string kAlphabet = "|/\\0123456789+-.:aZ \0\x80\xC3\xA9\xE2\xF0\xFF"s;
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::bernoulli_distribution use_any(0.2);
  std::string s;
  const int n = length(rng);
  for (int i = 0; i < n; ++i) s += use_any(rng) ? static_cast<char>(any_byte(rng)) : kAlphabet[pick(rng)];
  return s;
}

TEST(ProtocolReaders, RandomInputsKeepTheirInvariants) {
  std::mt19937 rng(kalvreth::testing::fuzz_seed(20260315));
  const std::size_t rounds = kalvreth::testing::fuzz_rounds(5000);
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::string input = random_input(rng);
    SCOPED_TRACE("input \"" + shown(input) + "\"");

    // split_request: the fields, joined again, are exactly the lossy text.
    std::vector<std::string> fields;
    ASSERT_NO_THROW(fields = split_request(input));
    const std::string lossy = text::utf8_lossy(input);
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(join(fields), lossy);
    EXPECT_EQ(fields.size(), static_cast<std::size_t>(std::count(lossy.begin(), lossy.end(), '|')) + 1);
    for (const auto& f : fields) {
      EXPECT_EQ(f.find('|'), std::string::npos);
      EXPECT_TRUE(text::is_valid_utf8(f));
    }

    // read_block_index agrees with the independent reading.
    std::uint64_t index = 0;
    ASSERT_NO_THROW(index = read_block_index(input));
    EXPECT_EQ(index, expected_index(input));

    // final_component: one plain name or nothing, and always the input's tail.
    std::optional<std::string> last;
    ASSERT_NO_THROW(last = final_component(input));
    if (last) {
      EXPECT_FALSE(last->empty());
      EXPECT_NE(*last, ".");
      EXPECT_NE(*last, "..");
      EXPECT_EQ(last->find_first_of("/\\"), std::string::npos);
      EXPECT_EQ(last->find('\0'), std::string::npos);
      EXPECT_EQ(last->find(':'), std::string::npos);
      EXPECT_TRUE(text::is_valid_utf8(*last));
      EXPECT_EQ(last->find_first_of("<>\"|?*"), std::string::npos);
      EXPECT_TRUE(last->back() != '.' && last->back() != ' ');
      EXPECT_TRUE(input.ends_with(*last));
      const std::size_t cut = input.size() - last->size();
      EXPECT_TRUE(cut == 0 || input[cut - 1] == '/' || input[cut - 1] == '\\');
    } else {
      // Refused only for a reason: no usable final component.
      const std::size_t sep = input.find_last_of("/\\");
      const std::string tail = sep == std::string::npos ? input : input.substr(sep + 1);
      const bool control = std::any_of(tail.begin(), tail.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
      const std::string stem = text::to_upper_ascii(tail.substr(0, tail.find('.')));
      const bool device_like = stem.starts_with("CON") || stem.starts_with("PRN") || stem.starts_with("AUX") ||
                               stem.starts_with("NUL") || stem.starts_with("COM") || stem.starts_with("LPT");
      EXPECT_TRUE(tail.empty() || tail == "." || tail == ".." || control ||
                  tail.find_first_of("<>:\"|?*") != std::string::npos || !text::is_valid_utf8(tail) ||
                  tail.back() == '.' || tail.back() == ' ' || tail.size() > file_names::MAX_NAME_UNITS || device_like);
    }
  }
}

// Inputs at the edges of the readers, kept as regression cases.
TEST(ProtocolReaders, HardCases) {
  struct Case {
    std::string request;
    std::size_t fields;
    std::uint64_t index;  // of the fourth field, or of the whole input
  };
  const std::vector<Case> cases = {
      {std::string(1024, '|'), 1025, 0},
      {"DATA|ATS|x|" + std::string(1013, '9'), 4, 0},
      {"DATA|ATS|x|+" + std::string(19, '0') + "18446744073709551615", 4, 18446744073709551615ULL},
      {"DATA|ATS|x|18446744073709551616", 4, 0},
      {"DATA|\xF0|\xF0\x9F|\xF0\x9F\x98|", 5, 0},
      {std::string(1024, '\xFF'), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.request.substr(0, 40)));
    const auto fields = split_request(c.request);
    EXPECT_EQ(fields.size(), c.fields);
    EXPECT_EQ(read_block_index(fields.size() > 3 ? fields[3] : c.request), c.index);
  }
}

}  // namespace
}  // namespace kalvreth::p2p::protocol
