// The delta planner: per entry unchanged, patched or fetched by range, the
// ranges joined across small gaps, and the totals weighed against the whole
// archive, as a table over one small release.
#include "launcher/delta_plan.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace mervo {
namespace {

std::string Sha(char c) {
  return std::string(64, c);
}

// Five entries, 100 compressed bytes each, their data 40 bytes apart (a local
// header between them), in a 1000-byte archive:
//   a [40,140) b [180,280) c [320,420) d [460,560) e [600,700)
// a and c have a patch from version 'o' (20 bytes); e's patch from 'o' is
// not smaller than its compressed bytes.
TDeltaManifest Release() {
  TDeltaManifest m;
  m.archiveSize = 1000;
  m.archiveSha256 = Sha('f');
  const char* names[] = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < 5; ++i) {
    TManifestEntry e;
    e.name = names[i];
    e.size = 300;
    e.sha256 = Sha(static_cast<char>('1' + i));  // the new content
    e.headerOffset = 140u * i;
    e.dataOffset = e.headerOffset + 40;
    e.compressedSize = 100;
    e.method = 8;
    m.entries.push_back(e);
  }
  m.entries[0].patches = {{Sha('p'), 30, Sha('x')}, {Sha('o'), 20, Sha('y')}};
  m.entries[2].patches = {{Sha('o'), 20, Sha('z')}};
  m.entries[4].patches = {{Sha('o'), 100, Sha('w')}};
  return m;
}

struct Case {
  const char* what;
  std::map<std::string, std::string> installed;
  TPlanBounds bounds;
  std::string kinds;  // per entry: u unchanged, p patch, r range
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::uint64_t unchangedBytes, patchBytes, rangeBytes;
  bool wholeArchiveCheaper;
};

TEST(DeltaPlan, Table) {
  const std::string n1 = Sha('1'), n2 = Sha('2'), n3 = Sha('3'), n4 = Sha('4'), n5 = Sha('5'),
                    o = Sha('o');
  const TPlanBounds tight{0, 0};   // never join, requests cost nothing
  const TPlanBounds loose{40, 0};  // join across one local header
  const Case cases[] = {
      {"all installed",
       {{"a", n1}, {"b", n2}, {"c", n3}, {"d", n4}, {"e", n5}},
       loose,
       "uuuuu",
       {},
       1500,
       0,
       0,
       false},
      {"nothing installed, joined into one range",
       {},
       loose,
       "rrrrr",
       {{40, 699}},
       0,
       0,
       660,
       false},
      {"nothing installed, each its own range",
       {},
       tight,
       "rrrrr",
       {{40, 139}, {180, 279}, {320, 419}, {460, 559}, {600, 699}},
       0,
       0,
       500,
       false},
      {"a gap one byte too wide",
       {},
       TPlanBounds{39, 0},
       "rrrrr",
       {{40, 139}, {180, 279}, {320, 419}, {460, 559}, {600, 699}},
       0,
       0,
       500,
       false},
      {"patches from the old version, the rest unchanged or joined",
       {{"a", o}, {"b", n2}, {"c", o}, {"d", Sha('q')}, {"e", o}},
       loose,
       "puprr",
       {{460, 699}},
       300,
       40,
       240,
       false},
      {"the second patch of an entry is found",
       {{"a", o}},
       loose,
       "prrrr",
       {{180, 699}},
       0,
       20,
       520,
       false},
      {"a patch from another base does not apply",
       {{"c", Sha('p')}},
       tight,
       "rrrrr",
       {{40, 139}, {180, 279}, {320, 419}, {460, 559}, {600, 699}},
       0,
       0,
       500,
       false},
      {"unchanged entries split the ranges",
       {{"b", n2}, {"d", n4}},
       loose,
       "rurur",
       {{40, 139}, {320, 419}, {600, 699}},
       600,
       0,
       300,
       false},
      {"request costs tip the balance to the whole archive",
       {},
       TPlanBounds{0, 100},
       "rrrrr",
       {{40, 139}, {180, 279}, {320, 419}, {460, 559}, {600, 699}},
       0,
       0,
       500,
       true},
  };
  const TDeltaManifest release = Release();
  for (const Case& c : cases) {
    const TDeltaPlan plan = PlanDelta(release, c.installed, c.bounds);
    std::string kinds;
    for (const TEntryPlan& e : plan.entries) {
      kinds += e.kind == TPieceKind::kUnchanged ? 'u' : e.kind == TPieceKind::kPatch ? 'p' : 'r';
    }
    EXPECT_EQ(kinds, c.kinds) << c.what;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const TRangePlan& r : plan.ranges) ranges.emplace_back(r.first, r.last);
    EXPECT_EQ(ranges, c.ranges) << c.what;
    EXPECT_EQ(plan.unchangedBytes, c.unchangedBytes) << c.what;
    EXPECT_EQ(plan.patchBytes, c.patchBytes) << c.what;
    EXPECT_EQ(plan.rangeBytes, c.rangeBytes) << c.what;
    EXPECT_EQ(plan.archiveBytes, 1000u) << c.what;
    EXPECT_EQ(plan.wholeArchiveCheaper, c.wholeArchiveCheaper) << c.what;
    // Every entry fetched by range lies inside the range it names, and each
    // range lists exactly those entries.
    std::size_t counted = 0;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
      const TEntryPlan& e = plan.entries[i];
      if (e.kind == TPieceKind::kPatch) {
        EXPECT_EQ(release.entries[i].patches[e.patch].baseSha256,
                  c.installed.at(release.entries[i].name))
            << c.what;
      }
      if (e.kind != TPieceKind::kRange) continue;
      ++counted;
      ASSERT_LT(e.range, plan.ranges.size()) << c.what;
      const TRangePlan& r = plan.ranges[e.range];
      EXPECT_LE(r.first, release.entries[i].dataOffset) << c.what;
      EXPECT_GE(r.last + 1, release.entries[i].dataOffset + release.entries[i].compressedSize)
          << c.what;
      EXPECT_NE(std::find(r.entries.begin(), r.entries.end(), i), r.entries.end()) << c.what;
    }
    EXPECT_EQ(counted, plan.rangeCount) << c.what;
    EXPECT_EQ(plan.unchangedCount + plan.patchCount + plan.rangeCount, release.entries.size())
        << c.what;
  }
}

TEST(DeltaPlan, AnEntryWithoutBytesNeedsNoRequest) {
  TDeltaManifest m = Release();
  m.entries[1].method = 0;
  m.entries[1].size = 0;
  m.entries[1].compressedSize = 0;
  const TDeltaPlan plan =
      PlanDelta(m, {{"a", Sha('1')}, {"c", Sha('3')}, {"d", Sha('4')}, {"e", Sha('5')}});
  EXPECT_EQ(plan.entries[1].kind, TPieceKind::kRange);
  EXPECT_EQ(plan.entries[1].range, TEntryPlan::kNoRange);
  EXPECT_TRUE(plan.ranges.empty());
  EXPECT_EQ(plan.DeltaBytes(), 0u);
  EXPECT_FALSE(plan.wholeArchiveCheaper);
}

}  // namespace
}  // namespace mervo
