/*
 * Checks the solution records on plain values, with no solver run: status names and ranks,
 * per-status counts, the defaults that make() fills in, and a cereal binary round trip. The tests
 * share no state. The round trip compares doubles exactly, since a binary archive stores their
 * bits and not rounded text.
 */
#include "ppk/solution.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <sstream>

namespace trv {
namespace {

TEST(Solution, StatusTextsAndRanksInOrder) {
  const char* texts[] = {"fixed", "float", "single", "none"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(to_string(ALL_STATUSES[i]), texts[i]);
    EXPECT_EQ(rank(ALL_STATUSES[i]), i);
    EXPECT_EQ(status_from_string(texts[i]), ALL_STATUSES[i]);
  }
  // Parsing is case-sensitive: only the lower-case texts above are accepted.
  EXPECT_FALSE(status_from_string("FIXED"));
  StatusCounts c;
  c[SolutionStatus::FLOAT] = 2;
  c[SolutionStatus::NONE] = 1;
  // Items come in rank order and include statuses with a zero count, so the total here is 0 + 2 +
  // 1 + 0 = 3.
  const auto items = c.items();
  EXPECT_EQ(items[0].first, "fixed");
  EXPECT_EQ(items[1].second, 2);
  EXPECT_EQ(items[3].first, "none");
  EXPECT_EQ(c.at("none"), 1);
  EXPECT_EQ(c.total(), 3);
}

TEST(Solution, MadeWithoutFloatAndSppFieldsTakesReportedOnes) {
  const auto s = SolutionEpoch::make(GPSTime{2150, 3.0}, Vec3(1, 2, 3), SolutionStatus::SINGLE, 7, 0.0,
                                     Vec3(0.5, 0.5, 0.5));
  EXPECT_EQ(s.float_position, s.position);
  EXPECT_EQ(s.spp_position, s.position);
  EXPECT_EQ(s.float_std_enu, s.std_enu);
}

TEST(Solution, RecordsSurviveBinaryArchiveRoundTrip) {
  SolutionEpoch s = SolutionEpoch::make(GPSTime{2150, 345600.2}, Vec3(4e6, 3e6, 3.5e6), SolutionStatus::FIXED,
                                        12, 4.25, Vec3(0.01, 0.02, 0.03), 1.1, 0.7, 0.9);
  // make() set both fields to the reported position; distinct values show that the archive carries
  // each one separately.
  s.float_position = Vec3(4e6 + 0.1, 3e6, 3.5e6);
  s.spp_position = Vec3(4e6 + 1.5, 3e6 - 2, 3.5e6);
  EngineConfig cfg;
  cfg.systems = "GE";
  cfg.ratio_dynamic = true;
  cfg.exclude_from_fix = "RC";
  StatusCounts counts;
  counts[SolutionStatus::FIXED] = 9;
  std::stringstream ss;
  {
    cereal::BinaryOutputArchive out(ss);
    out(s, cfg, counts);
  }
  SolutionEpoch s2;
  EngineConfig cfg2;
  StatusCounts counts2;
  {
    cereal::BinaryInputArchive in(ss);
    in(s2, cfg2, counts2);
  }
  EXPECT_EQ(s2.time, s.time);
  EXPECT_EQ(s2.position, s.position);
  EXPECT_EQ(s2.status, s.status);
  EXPECT_EQ(s2.nsats, 12);
  EXPECT_EQ(s2.ratio, 4.25);
  EXPECT_EQ(s2.std_enu, s.std_enu);
  EXPECT_EQ(s2.vdop, 0.9);
  EXPECT_EQ(s2.float_position, s.float_position);
  EXPECT_EQ(s2.spp_position, s.spp_position);
  EXPECT_EQ(cfg2, cfg);
  EXPECT_EQ(counts2, counts);
}

}  // namespace
}  // namespace trv
