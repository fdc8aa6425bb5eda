#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "app/cli.h"

namespace trv::app {
namespace {

CliParse parse(std::vector<const char*> args) {
  args.insert(args.begin(), "trevana");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, DefaultsAndValues) {
  const auto none = parse({});
  ASSERT_TRUE(none.options);
  EXPECT_FALSE(none.options->selftest);
  EXPECT_FALSE(none.options->process);
  EXPECT_EQ(none.options->systems, "GREC");
  EXPECT_FALSE(none.options->tg20);
  EXPECT_FALSE(none.options->kml);
  EXPECT_FALSE(none.options->cull);

  const auto all = parse({"--process", "/data/survey", "--out", "/tmp/o", "--tg20", "--systems", "GE",
                          "--antex", "a.atx", "--kml", "--cull", "--selftest"});
  ASSERT_TRUE(all.options);
  EXPECT_TRUE(all.options->selftest);
  EXPECT_EQ(*all.options->process, "/data/survey");
  EXPECT_EQ(*all.options->out, "/tmp/o");
  EXPECT_EQ(all.options->systems, "GE");
  EXPECT_EQ(*all.options->antex, "a.atx");
  EXPECT_TRUE(all.options->tg20);
  EXPECT_TRUE(all.options->kml);
  EXPECT_TRUE(all.options->cull);
}

TEST(CommandLine, UsageErrorsExitTwo) {
  testing::internal::CaptureStderr();
  const auto unknown = parse({"--bogus"});
  const auto missing = parse({"--process"});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(unknown.options);
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_FALSE(missing.options);
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(err.find("Usage: trevana"), std::string::npos);
}

TEST(CommandLine, HelpExitsZeroWithHelpTexts) {
  testing::internal::CaptureStdout();
  const auto help = parse({"--help"});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(help.options);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(out.find("apply TG20 orthometric reduction"), std::string::npos);
  EXPECT_NE(out.find("ANTEX (.atx) file for antenna PCO/PCV correction (optional, any brand)"), std::string::npos);
  EXPECT_NE(out.find("KML kapsama alanı üret (yavaş; varsayılan kapalı)"), std::string::npos);
  EXPECT_NE(out.find("--cull"), std::string::npos);
  EXPECT_NE(out.find("screen photos for damage and blur"), std::string::npos);
}

TEST(CommandLine, PoolWorkerNeedsArgumentAndMarker) {
  const char* argv[] = {"trevana", "--trv-pool-worker"};
  ::unsetenv("TRV_POOL_WORKER");
  EXPECT_FALSE(is_pool_worker_launch(2, argv));
  ::setenv("TRV_POOL_WORKER", "1", 1);
  EXPECT_TRUE(is_pool_worker_launch(2, argv));
  const char* plain[] = {"trevana", "--selftest"};
  EXPECT_FALSE(is_pool_worker_launch(2, plain));
  ::unsetenv("TRV_POOL_WORKER");
}

}  // namespace
}  // namespace trv::app
