// The reader of LIST and INFO replies: the same records and the same error
// texts as reading the whole document first (checked case by case and over
// random replies), a bound on nesting, and hard cases kept as a table.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "services/p2p/reply_reader.hpp"
#include "support/fuzz.hpp"
#include "support/hostile_source.hpp"
#include "support/temp_dir.hpp"

namespace kalvreth::p2p::reply_reader {
namespace {

using file_scanner::ModFile;
namespace lies = kalvreth::testing::lies;

// How replies were read before: the whole document, then the records.
Result<std::vector<ModFile>> whole_document(const std::string& reply) {
  Json json;
  try {
    json = Json::parse(text::utf8_lossy(reply));
  } catch (const Json::exception& e) {
    return Error{e.what()};
  }
  return file_scanner::mod_files_from_json(json);
}

std::string outcome(const Result<std::vector<ModFile>>& r) {
  if (!r.ok()) return "error: " + r.error();
  return "records: " + to_compact(file_scanner::to_json(r.value()));
}

const std::string kDepthError = "[P2P] Reply nested deeper than 16 levels";

std::string nested(std::size_t levels, const std::string& inside = "") {
  return std::string(levels, '[') + inside + std::string(levels, ']');
}

// Replies that read well, replies of the wrong shape and replies that are no
// JSON: the reader must say exactly what the whole-document reading said.
TEST(ReplyReader, AgreesWithTheWholeDocumentReading) {
  const std::vector<std::string> cases = {
      "[]",
      R"([{"name":"a.scs","size":3,"hash":"h","state":"local","owners":null,"blocks":["b"]}])",
      R"([{"name":"a","size":0,"hash":"","state":"x"}])",
      R"([{"state":"s","hash":"h","size":7,"name":"n","extra":{"deep":[1,[2,{"k":null}]]},"owners":["o|n"]}])",
      R"([{"name":"a","size":1,"hash":"","state":"","blocks":[]},{"name":"b","size":2,"hash":"","state":""}])",
      // Keys given twice count with their last value.
      R"([{"name":1,"name":"x","size":"big","size":5,"hash":"","state":"","blocks":[1],"blocks":null}])",
      R"([{"name":"x","size":-0,"hash":"","state":""}])",
      // Wrong shapes: the first failing item in order, its first failing key.
      "{}",
      "null",
      "5",
      "\"text\"",
      "[5]",
      "[[]]",
      "[{}]",
      "[{},{}]",
      R"([{"name":"a","size":1,"hash":"","state":""},{}])",
      R"([{"name":5,"size":1,"hash":"","state":""}])",
      R"([{"name":"a","hash":"","state":""}])",
      R"([{"name":"a","size":-1,"hash":"","state":""}])",
      R"([{"name":"a","size":1.5,"hash":"","state":""}])",
      R"([{"name":"a","size":1e20,"hash":"","state":""}])",
      R"([{"name":"a","size":18446744073709551616,"hash":"","state":""}])",
      R"([{"name":"a","size":18446744073709551615,"hash":"","state":""}])",
      R"([{"name":"a","size":"1","hash":"","state":""}])",
      R"([{"name":"a","size":true,"hash":"","state":""}])",
      R"([{"name":"a","size":null,"hash":"","state":""}])",
      R"([{"name":"a","size":[],"hash":"","state":""}])",
      R"([{"name":"a","size":{},"hash":"","state":""}])",
      R"([{"name":[],"size":1,"hash":{},"state":""}])",
      R"([{"name":"a","size":1,"hash":"","state":"","owners":"x"}])",
      R"([{"name":"a","size":1,"hash":"","state":"","owners":{}}])",
      R"([{"name":"a","size":1,"hash":"","state":"","blocks":["x",null]}])",
      R"([{"name":"a","size":1,"hash":"","state":"","blocks":["x",[1]]}])",
      R"([{"name":"a","size":1,"hash":"","state":"","blocks":["x",{"a":1}]}])",
      R"([{"name":"a","size":1,"hash":"","state":"","blocks":[true]}])",
      R"([{"name":"a","size":1,"hash":"","state":"","blocks":[2]}])",
      // No JSON at all.
      "",
      " ",
      "[",
      "]",
      "[,]",
      "[{\"name\"}]",
      "[\"\\u12\"]",
      "[] []",
      "\xFF\xFE",
      "[\"caf\xE9\"]",
      "[{\"name\":\"caf\xC3\xA9\",\"size\":1,\"hash\":\"\",\"state\":\"\"}]",
      nested(16),
      nested(3, "{}"),
      lies::reply_of({lies::record_of("x.scs", kalvreth::testing::random_bytes(3 * 1'048'576 + 5, 4))}),
      lies::empty_objects(200),
      lies::minimal_records(300),
      lies::garbage(100, 9),
  };
  for (const auto& reply : cases) {
    SCOPED_TRACE(reply.substr(0, 200));
    EXPECT_EQ(outcome(read_mod_files(reply)), outcome(whole_document(reply)));
  }
}

// The one difference: reading stops at the first record that does not fit,
// where the whole document was read to its end and a later syntax error won.
TEST(ReplyReader, TheFirstRecordThatDoesNotFitEndsTheReading) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"[{}, garbage", "error: item 0: invalid ModFile: missing field \"name\""},
      {"[5,", "error: item 0: invalid ModFile: expected an object, found number"},
      {"{\"a\":", "error: invalid ModFile list: expected an array, found object"},
      // A list nested without end is wrong at its first item.
      {nested(17), "error: item 0: invalid ModFile: expected an object, found array"},
      {lies::nested_arrays(10 << 20), "error: item 0: invalid ModFile: expected an object, found array"},
      {std::string(100000, '{'), "error: invalid ModFile list: expected an array, found object"},
      // Before the first wrong record a syntax error still counts.
      {"[{\"name\":\"a\",\"size\":1,\"hash\":\"\",\"state\":\"\"} x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string expected = c.expected.empty() ? outcome(whole_document(c.reply)) : c.expected;
    EXPECT_EQ(outcome(read_mod_files(c.reply)), expected);
  }
}

TEST(ReplyReader, NestingDeeperThanSixteenLevelsIsRefused) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Hidden in a key the records do not use, where the whole document
      // would have been built and then ignored.
      {R"([{"name":"a","size":1,"hash":"","state":"","x":)" + nested(20) + "}]", "error: " + kDepthError},
      {R"([{"name":"a","size":1,"hash":"","state":"","blocks":)" + nested(15) + "}]", "error: " + kDepthError},
      // Unterminated: refused at the seventeenth level, not read to its end.
      {R"([{"x":)" + lies::nested_arrays(10 << 20), "error: " + kDepthError},
      // Sixteen levels in all are read.
      {R"([{"name":"a","size":1,"hash":"","state":"","x":)" + nested(14) + "}]",
       R"(records: [{"name":"a","size":1,"hash":"","state":"","owners":null,"blocks":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 80));
    EXPECT_EQ(outcome(read_mod_files(c.reply)), c.expected);
  }
}

// Values that no record takes (a later version's keys, values of the wrong
// type) are skipped, up to a bound: a reply padded out with them is refused
// at once instead of being read to its end.
TEST(ReplyReader, ValuesThatNoRecordUsesAreBounded) {
  const std::string kUnusedError = "error: [P2P] Reply holds more than 65536 values that no record uses";
  const std::string head = R"([{"name":"a","size":1,"hash":"","state":"")";
  // A key no reader uses whose value is an array of `inner` empty arrays.
  const auto padded = [&head](std::size_t inner) {
    std::string out = head + R"(,"x":[)";
    for (std::size_t i = 0; i < inner; ++i) out += i == 0 ? "[]" : ",[]";
    return out + "]}]";
  };
  std::string nulls = head + R"(,"blocks":[)";
  for (int i = 0; i < 70'000; ++i) nulls += i == 0 ? "null" : ",null";
  nulls += "]}]";
  std::string many_records = "[";
  for (int i = 0; i < 70'000; ++i) {
    many_records += std::string(i == 0 ? "" : ",") + R"({"name":"a","size":1,"hash":"","state":"","x":0})";
  }
  many_records += "]";
  struct Case {
    std::string label;
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the array and 65,535 inside it", padded(MAX_UNUSED_VALUES - 1), outcome(whole_document(padded(3)))},
      {"one more", padded(MAX_UNUSED_VALUES), kUnusedError},
      {"padded to the LIST limit", lies::padded_record(10 << 20), kUnusedError},
      {"a block list of nulls", nulls, kUnusedError},
      {"one unused value in each of many records", many_records, kUnusedError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(read_mod_files(c.reply)), c.expected);
  }
}

// Inputs that once went wrong somewhere in reading peer JSON, kept as
// regression cases; each must give what the whole-document reading gives.
TEST(ReplyReader, HardCases) {
  const std::vector<std::string> cases = {
      // A negative zero is an integer without a value below zero.
      R"([{"name":"a","size":-0,"hash":"","state":""}])",
      // The largest size, whose block count wrapped when rounded up by adding.
      R"([{"name":"a","size":18446744073709551615,"hash":"","state":"","blocks":[]}])",
      // Escapes that shrink on reading and surrogates on their own.
      R"([{"name":"\u0000\ud800","size":1,"hash":"","state":""}])",
      // A key named like a field inside an ignored value.
      R"([{"x":{"name":5},"name":"a","size":1,"hash":"","state":""}])",
      R"([{"name":"a","size":1,"hash":"","state":"","blocks":["x"],"blocks":[1]}])",
  };
  for (const auto& reply : cases) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(outcome(read_mod_files(reply)), outcome(whole_document(reply)));
  }
}

// Random edits of good replies, and random bytes: the reader agrees with the
// whole-document reading on every input, except that it refuses what nests
// deeper than its limit.
TEST(ReplyReader, RandomRepliesAgreeWithTheWholeDocumentReading) {
  const std::vector<std::string> seeds = {
      lies::reply_of({lies::record_of("a.scs", "abc"), lies::record_of("b.zip", "")}),
      R"([{"name":"x","size":5,"hash":"","state":"local","owners":["p|n"],"blocks":null,"more":{"a":[1,2.5,true]}}])",
      R"([{"name":"a","size":0,"hash":"","state":"","blocks":[]}])",
  };
  const std::string alphabet = R"({}[]",:-+.0123456789eEnulltruefalse namesizehashstateownersblocks\u00e9)";
  std::mt19937 gen(kalvreth::testing::fuzz_seed(20260401));
  const std::size_t rounds = kalvreth::testing::fuzz_rounds(4000);
  std::size_t well_formed = 0;
  std::size_t read = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    std::string reply = seeds[gen() % seeds.size()];
    kalvreth::testing::mutate(reply, alphabet, gen);
    if (round % 10 == 0) reply = kalvreth::testing::random_bytes(gen() % 64, static_cast<unsigned>(round));
    const auto mine = read_mod_files(reply);
    if (!mine.ok() && mine.error() == kDepthError) {
      EXPECT_GT(std::count(reply.begin(), reply.end(), '[') + std::count(reply.begin(), reply.end(), '{'), 16) << reply;
      continue;
    }
    const auto theirs = whole_document(reply);
    const bool their_syntax_error = !theirs.ok() && theirs.error().rfind("[json.exception", 0) == 0;
    well_formed += !their_syntax_error;
    read += theirs.ok();
    // Where a wrong record comes before a syntax error, the reader reports
    // the record; it never invents either.
    if (their_syntax_error && !mine.ok() && mine.error().rfind("[json.exception", 0) != 0) {
      EXPECT_TRUE(mine.error().starts_with("item ") || mine.error().starts_with("invalid ModFile list")) << reply;
      continue;
    }
    ASSERT_EQ(outcome(mine), outcome(theirs)) << reply;
  }
  // Both kinds must have been reached, or the loop tests nothing.
  EXPECT_GT(well_formed, rounds / 10);
  EXPECT_GT(read, rounds / 100);
}

}  // namespace
}  // namespace kalvreth::p2p::reply_reader
