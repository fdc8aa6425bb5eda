// Failures that only say that something ran out must say what, and name the limit in force:
// "Resource temporarily unavailable" alone sends a user looking in the wrong place.
#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/platform.h"

namespace trv {
namespace {

std::string text_of(const std::exception& e) { return platform::describe_failure(e); }

TEST(DescribeFailure, SaysWhatRanOut) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"bad_alloc", text_of(std::bad_alloc()), {"not enough memory"}},
      {"thread refused", text_of(std::system_error(EAGAIN, std::generic_category(), "thread")),
       {"refused a new thread", "thread: Resource temporarily unavailable", "not enough memory, or too many processes"}},
      {"no memory", text_of(std::system_error(ENOMEM, std::system_category(), "mmap")),
       {"refused a new thread", "not enough memory"}},
      {"descriptors", text_of(std::system_error(EMFILE, std::generic_category(), "open")), {"too many open files"}},
      // Anything else keeps its own words.
      {"other errno", text_of(std::system_error(ENOENT, std::generic_category(), "x.obs")), {"x.obs: No such file"}},
      {"job error", text_of(Error("base file unreadable")), {"base file unreadable"}},
  };
  for (const auto& c : cases) {
    for (const auto& s : c.says) EXPECT_NE(c.text.find(s), std::string::npos) << c.name << ": " << c.text;
  }
  EXPECT_EQ(text_of(std::runtime_error("plain")), "plain");
  EXPECT_EQ(platform::resource_limit_hint(ENOENT), "");
}

// The figure quoted is the limit really in force. The address-space limit is raised to a
// finite value above anything a process (sanitizer shadow memory included) maps, so lowering
// it cannot disturb the test run; the open-file limit is quoted as it stands.
TEST(DescribeFailure, QuotesTheLimitsInForce) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  const rlim_t huge = rlim_t{1} << 50;  // 1 PiB
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < huge) GTEST_SKIP() << "hard address-space limit below 1 PiB";
  rlimit lowered = saved;
  lowered.rlim_cur = huge;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &lowered), 0);
  const std::string memory = platform::describe_failure(std::bad_alloc());
  const std::string thread = platform::describe_failure(std::system_error(EAGAIN, std::generic_category(), "thread"));
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  const std::string kib = std::to_string(huge / 1024);
  EXPECT_NE(memory.find("the memory limit, ulimit -v, is " + kib + " KiB"), std::string::npos) << memory;
  EXPECT_NE(thread.find("the memory limit, ulimit -v, is " + kib + " KiB"), std::string::npos) << thread;

  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur != RLIM_INFINITY) {
    const std::string open = platform::describe_failure(std::system_error(EMFILE, std::generic_category(), "open"));
    EXPECT_NE(open.find("ulimit -n, is " + std::to_string(files.rlim_cur)), std::string::npos) << open;
  }
}

}  // namespace
}  // namespace trv
