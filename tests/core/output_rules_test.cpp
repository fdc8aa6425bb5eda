#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/output_rules.h"

namespace trv {
namespace {
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("trv_core_" + std::to_string(::getpid()) + "_" +
                                                  std::to_string(counter_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(OutputRules, InputRoot) {
  EXPECT_FALSE(input_root({}).has_value());
  EXPECT_EQ(*input_root({"/data/survey/day1"}), fs::path("/data/survey/day1"));
  EXPECT_EQ(*input_root({"/data/survey/day1", "/data/survey/day2"}), fs::path("/data/survey"));
  EXPECT_EQ(*default_output_dir({"/data/survey/day1", "/data/survey/day2"}), fs::path("/data/survey/Trevana"));
  // Nothing in common (relative against absolute): the first folder.
  EXPECT_EQ(*default_output_dir({"rel/a", "/abs/b"}), fs::path("rel/a/Trevana"));
}

TEST(OutputRules, CheckOutputDir) {
  TempDir tmp;
  EXPECT_TRUE(check_output_dir(tmp.path()).usable);
  EXPECT_TRUE(check_output_dir(tmp.path() / "not" / "yet").usable);

  const fs::path file = tmp.path() / "plain.txt";
  std::ofstream(file) << "x";
  const auto under_file = check_output_dir(file / "sub");
  EXPECT_FALSE(under_file.usable);
  EXPECT_EQ(under_file.kind, "folder");
  EXPECT_EQ(under_file.name, (file / "sub").string());
}

TEST(OutputRules, UniquePathNeverOverwrites) {
  TempDir tmp;
  const fs::path report = tmp.path() / "Trevana_Report.html";
  EXPECT_EQ(unique_path(report), report);
  std::ofstream(report) << "x";
  EXPECT_EQ(unique_path(report), tmp.path() / "Trevana_Report_2.html");

  std::set<fs::path> reserved;
  const fs::path photo = tmp.path() / "DJI_0001.JPG";
  EXPECT_EQ(unique_path(photo, &reserved), photo);
  EXPECT_EQ(unique_path(photo, &reserved), tmp.path() / "DJI_0001_2.JPG");
  EXPECT_EQ(unique_path(photo, &reserved), tmp.path() / "DJI_0001_3.JPG");
  EXPECT_EQ(reserved.size(), 3u);
}

}  // namespace
}  // namespace trv
