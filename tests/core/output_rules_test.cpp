#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "core/output_rules.h"
#include "core/platform.h"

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

// A bare relative path is what most users type: it lies below the current folder, whether its
// parents exist yet or not. Below a folder nobody may write, it stays refused.
TEST(OutputRules, RelativeOutputDirBelowTheCurrentFolder) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "locked");
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{before};
  for (const char* rel : {"results", "sub dir/results", "./results", "a/b/c"}) {
    const auto check = check_output_dir(rel);
    EXPECT_TRUE(check.usable) << rel << ": " << check.kind << " " << check.name;
  }
  std::ofstream("plain.txt") << "x";
  const auto under_file = check_output_dir("plain.txt/sub");
  EXPECT_FALSE(under_file.usable);
  EXPECT_EQ(under_file.name, "plain.txt/sub");
  if (::geteuid() != 0) {
    fs::permissions(tmp.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(check_output_dir("locked/results").usable);
    fs::permissions(tmp.path() / "locked", fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "results")) << "the check created the folder";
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

// Pseudo file systems accept the permission check (always, for a privileged process) but
// refuse new entries: found only after the whole solve, such a place wasted the run.
TEST(OutputRules, PseudoFileSystemIsNotUsable) {
  if (!fs::is_directory("/proc/self")) GTEST_SKIP() << "no /proc";
  const auto proc = check_output_dir("/proc/trv_out/report");
  EXPECT_FALSE(proc.usable);
  EXPECT_EQ(proc.kind, "folder");
  // The probe leaves nothing behind in a usable folder.
  TempDir tmp;
  EXPECT_TRUE(check_output_dir(tmp.path() / "new").usable);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What appears under the chosen name while an output is being written (another program, a
// second job into the same folder, a link planted there) is kept; the output takes the next
// number. Choosing a free name first and opening it for writing later overwrote it, and wrote
// through a dangling link to wherever it pointed.
TEST(OutputRules, NewOutputNeverReplacesWhatAppearedMeanwhile) {
  TempDir tmp;
  const fs::path wanted = tmp.path() / "Trevana_Report.html";
  const fs::path written = write_new_output(wanted, [&](const fs::path& part) {
    std::ofstream(part) << "new report";
    std::ofstream(wanted) << "someone else's file";  // appears between choosing and moving
  });
  EXPECT_EQ(written, tmp.path() / "Trevana_Report_2.html");
  EXPECT_EQ(read(wanted), "someone else's file");
  EXPECT_EQ(read(written), "new report");

  const fs::path target = tmp.path() / "elsewhere.txt";
  const fs::path pos = tmp.path() / "A.pos";
  fs::create_symlink(target, pos);  // dangling: exists() says no
  const fs::path track = write_new_output(pos, [](const fs::path& part) { std::ofstream(part) << "track"; });
  EXPECT_EQ(track, tmp.path() / "A_2.pos");
  EXPECT_TRUE(fs::is_symlink(pos));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));

  // A failed write leaves neither the output nor its temporary file.
  EXPECT_THROW(write_new_output(tmp.path() / "x.csv", [](const fs::path& part) {
                 std::ofstream(part) << "half";
                 throw std::runtime_error("disk full");
               }),
               std::runtime_error);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Trevana_Report.html", "Trevana_Report_2.html", "A.pos", "A_2.pos"}));
}

// Temporary names stay short whatever the final name (a 250-byte photo name still has one), and
// tell the process that writes them; names of other files never pass for temporaries.
TEST(OutputRules, TemporaryNamesAreShortAndNameTheirProcess) {
  const fs::path long_name = fs::path("/out/flight") / (std::string(250, 'p') + ".JPG");
  const fs::path tmp = temp_output_path(long_name);
  EXPECT_EQ(tmp.parent_path(), long_name.parent_path());
  EXPECT_LT(tmp.filename().string().size(), 40u);
  EXPECT_EQ(temp_output_owner(tmp.filename().string()), platform::current_process_id());

  struct Case {
    const char* name;
    std::optional<long long> owner;
  };
  const Case cases[] = {
      {".trv4242-7.part", 4242},
      {".trv4242-7.part.tmp", 4242},  // a writer's own ".tmp" beside the temporary
      {".Trevana_Report.html.977-9.part", 977},  // the form of earlier versions
      {".DJI_0001.JPG.12-1.part", 12},
      {"DJI_0001.JPG", std::nullopt},
      {".trv-7.part", std::nullopt},
      {".trvx-7.part", std::nullopt},
      {".trv12-.part", std::nullopt},
      {"trv12-3.part", std::nullopt},
      {".trv0-3.part", std::nullopt},
      {"flight_12-3.part", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(temp_output_owner(c.name), c.owner) << c.name;
}

// A writer that fails on the final name's length today (a 255-byte name plus a suffix) gets
// through: the temporary is short and the move keeps the legal final name.
TEST(OutputRules, NewOutputWithANameAtTheLengthLimit) {
  TempDir tmp;
  const fs::path wanted = tmp.path() / (std::string(251, 'n') + ".pos");
  const fs::path written = write_new_output(wanted, [](const fs::path& part) { std::ofstream(part) << "track"; });
  EXPECT_EQ(written, wanted);
  EXPECT_EQ(read(written), "track");
}

// Markers: an earlier job of this machine whose process is gone is reported unfinished; its
// marker and its temporaries go, those of live processes stay; a job of another machine is
// taken as running and then nothing is removed.
TEST(OutputRules, OutputFolderClaimFindsUnfinishedJobsAndStaleTemporaries) {
  TempDir tmp;
  const fs::path out = tmp.path() / "Trevana";
  const fs::path culled = tmp.path() / "Trevana_ayiklanan";
  fs::create_directories(out / "flight_1");
  fs::create_directories(culled / "flight_1");
  // A process id that cannot exist (above the kernel's limit).
  const long long dead = 2147483600;
  const long long live = ::getppid();
  auto marker = [&](const std::string& host, long long pid) {
    std::ofstream(out / (std::string(JOB_MARKER_PREFIX) + "x-" + std::to_string(pid)))
        << "host=" << host << "\npid=" << pid << "\nstarted=2026-01-02T03:04:05Z\n";
  };
  auto touch = [](const fs::path& p) { std::ofstream(p) << "part"; };
  marker(platform::host_name(), dead);
  const std::string dead_tmp = ".trv" + std::to_string(dead) + "-1.part";
  const std::string old_tmp = ".DJI_0001.JPG." + std::to_string(dead) + "-3.part";
  const std::string live_tmp = ".trv" + std::to_string(live) + "-1.part";
  touch(out / dead_tmp);
  touch(out / "flight_1" / old_tmp);
  touch(culled / "flight_1" / dead_tmp);
  touch(out / "flight_1" / live_tmp);
  touch(out / "flight_1" / "DJI_0001.JPG");

  const OutputFolderClaim claim = claim_output_folder(out, {culled});
  ASSERT_EQ(claim.unfinished.size(), 1u);
  EXPECT_EQ(claim.unfinished[0].pid, dead);
  EXPECT_EQ(claim.unfinished[0].started, "2026-01-02T03:04:05Z");
  EXPECT_TRUE(claim.running.empty());
  EXPECT_EQ(claim.removed_temporaries, 3u);
  EXPECT_FALSE(fs::exists(out / dead_tmp));
  EXPECT_FALSE(fs::exists(out / "flight_1" / old_tmp));
  EXPECT_FALSE(fs::exists(culled / "flight_1" / dead_tmp));
  EXPECT_TRUE(fs::exists(out / "flight_1" / live_tmp));
  EXPECT_TRUE(fs::exists(out / "flight_1" / "DJI_0001.JPG"));
  ASSERT_FALSE(claim.marker.empty());
  EXPECT_TRUE(fs::exists(claim.marker));

  // The next job sees this one running and finds nothing unfinished.
  const OutputFolderClaim second = claim_output_folder(out);
  EXPECT_TRUE(second.unfinished.empty());
  release_output_folder(claim);
  EXPECT_FALSE(fs::exists(claim.marker));

  // Another machine's job: running, and no temporary is touched even of a dead local process.
  marker("some-other-host", 77);
  marker(platform::host_name(), dead);
  touch(out / dead_tmp);
  const OutputFolderClaim third = claim_output_folder(out);
  ASSERT_EQ(third.running.size(), 1u);
  EXPECT_EQ(third.running[0].host, "some-other-host");
  EXPECT_EQ(third.unfinished.size(), 1u);
  EXPECT_EQ(third.removed_temporaries, 0u);
  EXPECT_TRUE(fs::exists(out / dead_tmp));
  release_output_folder(third);

  // A claim that made the folder removes it again when the job left it empty.
  const OutputFolderClaim fresh = claim_output_folder(tmp.path() / "new_out");
  EXPECT_TRUE(fresh.created_folder);
  release_output_folder(fresh);
  EXPECT_FALSE(fs::exists(tmp.path() / "new_out"));
}

}  // namespace
}  // namespace trv
