// The bookkeeping the interface's transfers panel relies on: cancel flags of
// running downloads (also for ids cancelled before their download started,
// within a bound) and the good-block counts of part files (bounded too).
#include "services/transfers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kalvreth::transfers {
namespace {

TEST(DownloadRegistry, CancelSetsTheFlagOfTheRunningDownloadOnly) {
  DownloadRegistry r;
  auto [a, flag_a] = r.begin("a");
  auto [b, flag_b] = r.begin("b");
  EXPECT_EQ(a, "a");
  EXPECT_TRUE(r.cancel("a"));
  EXPECT_TRUE(flag_a->load());
  EXPECT_FALSE(flag_b->load());
  r.end(a, flag_a);
  r.end(b, flag_b);
  // Ended: the id runs nothing any more.
  EXPECT_FALSE(r.cancel("b"));
}

TEST(DownloadRegistry, AnIdCancelledBeforeItsDownloadStartsBeginsCancelledOnce) {
  DownloadRegistry r;
  EXPECT_FALSE(r.cancel("soon"));
  auto [id, flag] = r.begin("soon");
  EXPECT_TRUE(flag->load());
  r.end(id, flag);
  // Used up by that download: the next one of the same id runs.
  auto [again, second] = r.begin("soon");
  EXPECT_FALSE(second->load());
  r.end(again, second);
}

TEST(DownloadRegistry, EarlyCancelsAreBounded) {
  DownloadRegistry r;
  for (std::size_t i = 0; i <= MAX_EARLY_CANCELS; ++i) EXPECT_FALSE(r.cancel("id-" + std::to_string(i)));
  // The oldest was forgotten, the newest is still remembered.
  auto [oldest, oldest_flag] = r.begin("id-0");
  EXPECT_FALSE(oldest_flag->load());
  auto [newest, newest_flag] = r.begin("id-" + std::to_string(MAX_EARLY_CANCELS));
  EXPECT_TRUE(newest_flag->load());
}

TEST(DownloadRegistry, DownloadsWithoutAnIdGetDistinctOnes) {
  DownloadRegistry r;
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.insert(r.begin("").first);
  EXPECT_EQ(ids.size(), 5U);
  for (const auto& id : ids) EXPECT_EQ(id.rfind("dl-", 0), 0U) << id;
}

TEST(DownloadRegistry, TwoDownloadsUnderOneIdAreBothCancelledAndEndSeparately) {
  DownloadRegistry r;
  auto [id1, f1] = r.begin("same");
  auto [id2, f2] = r.begin("same");
  r.end(id1, f1);
  EXPECT_TRUE(r.cancel("same"));
  EXPECT_FALSE(f1->load()) << "ended before the cancel";
  EXPECT_TRUE(f2->load());
  r.end(id2, f2);
}

TEST(PartCounts, RecordFindForgetAndTheBound) {
  PartCounts counts;
  counts.record("ATS", "a.scs", {3, 7, 7 * 1048576});
  auto found = counts.find("ATS", "a.scs");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->good_blocks, 3U);
  EXPECT_EQ(found->total_blocks, 7U);
  EXPECT_FALSE(counts.find("ETS2", "a.scs"));
  counts.record("ATS", "a.scs", {5, 7, 7 * 1048576});
  EXPECT_EQ(counts.find("ATS", "a.scs")->good_blocks, 5U);
  counts.forget("ATS", "a.scs");
  EXPECT_FALSE(counts.find("ATS", "a.scs"));
  counts.forget("ATS", "never.scs");  // nothing to forget is fine

  for (std::size_t i = 0; i <= MAX_PART_COUNTS; ++i) counts.record("ATS", std::to_string(i), {1, 2, 2});
  EXPECT_FALSE(counts.find("ATS", "0")) << "the oldest goes first";
  EXPECT_TRUE(counts.find("ATS", std::to_string(MAX_PART_COUNTS)));
}

}  // namespace
}  // namespace kalvreth::transfers
