/*
 * Checks the full log line layout, using a private logger that writes to a string, and that asking
 * twice for one name returns the same logger object.
 */
#include <gtest/gtest.h>

#include <regex>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

#include "core/log.h"

namespace trv {
namespace {

TEST(Logging, LineFormat) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(full_formatter());
  spdlog::logger log("rinex.obs", sink);
  log.info("hello");
  log.warn("careful");
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO   |WARNING) rinex\.obs: (hello|careful)\n)");
  std::istringstream lines(out.str());
  std::string l;
  int n = 0;
  while (std::getline(lines, l)) {
    // getline strips the newline, so it is put back for the pattern, which requires one.
    EXPECT_TRUE(std::regex_match(l + "\n", line)) << l;
    ++n;
  }
  EXPECT_EQ(n, 2);
}

TEST(Logging, NamedLoggersAreShared) {
  EXPECT_EQ(logger("ppk.engine").get(), logger("ppk.engine").get());
  EXPECT_EQ(logger("ppk.engine")->name(), "ppk.engine");
}

}  // namespace
}  // namespace trv
