// Every observation file of the shared real-data folders: no crash, sensible counts, broken
// files handled with warnings and skipped epochs.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/error.h"
#include "rinex/obs_reader.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

// Decompresses a .gz file into memory with zlib.
std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.string().c_str(), "rb");
  if (f == nullptr) return {};
  std::string out;
  char buf[65536];
  int n = 0;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

std::string read_text(const fs::path& p) {
  if (p.extension() == ".gz") return gunzip(p);
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct FileResult {
  std::string rel;
  std::string error;
  double version = 0;
  std::size_t epochs = 0;
  int skipped = 0;
  std::size_t max_sats = 0;
  std::size_t warnings = 0;
  std::size_t epoch_lines = 0;  // independent count of flag 0/1 epoch lines
};

// Observation files: the version line says "O" within the first line.
bool looks_like_obs(const std::string& text) {
  const auto nl = text.find('\n');
  const std::string first = text.substr(0, std::min<std::size_t>(nl, 80));
  return first.find("RINEX VERSION") != std::string::npos && first.size() > 20 &&
         first.find_first_not_of(' ', 20) != std::string::npos && first[first.find_first_not_of(' ', 20)] == 'O';
}

std::vector<FileResult> read_all_obs_files() {
  std::vector<FileResult> out;
  const fs::path root(TRV_SHARED_DATA_DIR);
  std::vector<fs::path> files;
  for (const char* sub : {"ppk", "rinex"}) {
    if (!fs::is_directory(root / sub)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / sub)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& p : files) {
    const std::string text = read_text(p);
    if (!looks_like_obs(text)) continue;
    FileResult r;
    r.rel = fs::relative(p, root).string();
    // Independent count of epoch lines with flag 0 or 1.
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      const std::string_view line(text.data() + pos, nl - pos);
      const auto m3 = match_v3_epoch_line(line);
      const auto m2 = match_v2_epoch_line(line);
      if ((line.starts_with(">") && m3 && m3->flag <= 1) || (!line.starts_with(">") && m2 && m2->flag <= 1)) {
        ++r.epoch_lines;
      }
      pos = nl + 1;
    }
    try {
      ObsReader reader = p.extension() == ".gz" ? ObsReader::from_memory(text, p.filename().string()) : ObsReader(p);
      r.version = reader.header().version;
      r.warnings = reader.header().warnings.size();
      for (const EpochObs& e : reader.epochs()) {
        ++r.epochs;
        r.max_sats = std::max(r.max_sats, e.nsats());
        for (const SatObs& s : e.sats) {
          EXPECT_GT(s.count, 0u);
          for (const CodedObs& o : e.obs_of(s)) {
            EXPECT_TRUE(std::isfinite(o.value) && o.value != 0.0) << r.rel;
          }
        }
      }
      r.skipped = reader.skipped_epochs();
    } catch (const Error& e) {
      r.error = e.what();
    }
    out.push_back(r);
  }
  return out;
}

TEST(RealData, EveryObservationFileReads) {
  if (!fs::is_directory(fs::path(TRV_SHARED_DATA_DIR) / "rinex")) GTEST_SKIP() << "shared data absent";
  const auto results = read_all_obs_files();
  ASSERT_GT(results.size(), 60u);
  // Files with a known outcome. The broken gnsstk files:
  //   v2 BadEpochLine      "06  4 12  0  0  0.0000000  0  9G 1G 5G11..." (one column left):
  //                        its satellite fields are unreadable, the epoch is skipped
  //   v2 BadEpochFlag      flag 9: its next 9 lines are passed over, the rest is not an epoch
  //   v2 InvalidTimeFormat "06  4 12000.0000000": not an epoch line, passed over
  //   v3 InvalidTimeFormat "> 2014 10 310000.0000000  0  2": skipped
  //   v3 BadEpochFlag      flag 9: its records are passed over
  //   v2 UnSupVersion      version 3.33 over version-2 data: nothing in the version-3 layout
  struct Case {
    const char* rel;
    std::size_t epochs;
    int skipped;
    std::size_t max_sats;
  };
  const Case cases[] = {
      {"ppk/cssr-static-2021-078/3034078M1.21O", 60, 0, 24},
      {"ppk/cssr-static-2021-078/SEPT078M1.21O", 60, 0, 24},
      {"ppk/gsi-0759-3040/07590920.05o", 120, 0, 9},
      {"ppk/septentrio-1m-static/base.obs", 301, 0, 57},
      {"ppk/septentrio-1m-static/rover.obs", 301, 0, 57},
      {"ppk/ublox-l1-moving/yamatogawa_rover.obs", 203, 0, 10},
      {"rinex/gnsstk/test_input_rinex2_obs_RinexObsFile.06o", 6, 0, 9},
      {"rinex/gnsstk/test_input_rinex2_obs_BadEpochLine.06o", 5, 1, 9},
      {"rinex/gnsstk/test_input_rinex2_obs_BadEpochFlag.06o", 5, 0, 9},
      {"rinex/gnsstk/test_input_rinex2_obs_InvalidTimeFormat.06o", 5, 0, 9},
      {"rinex/gnsstk/test_input_rinex2_obs_BadLineSize.06o", 6, 0, 9},
      {"rinex/gnsstk/test_input_rinex2_obs_UnSupVersion.06o", 0, 0, 0},
      {"rinex/gnsstk/test_input_rinex3_obs_RinexObsFile.15o", 37, 0, 4},
      {"rinex/gnsstk/test_input_rinex3_obs_InvalidTimeFormat.15o", 32, 1, 4},
      {"rinex/gnsstk/test_input_rinex3_obs_BadEpochFlag.15o", 36, 0, 4},
      {"rinex/gnsstk/test_input_rinex3_obs_BadLineSize.15o", 37, 0, 4},
      {"rinex/navsolutions/OBS/V3/GEOP092I.24o.gz", 599, 0, 34},
  };
  std::map<std::string, const FileResult*> by_name;
  for (const FileResult& r : results) {
    by_name[r.rel] = &r;
    EXPECT_EQ(r.error, "") << r.rel;
    EXPECT_EQ(r.warnings, 0u) << r.rel;
    if (r.rel.find("UnSupVersion") == std::string::npos) {
      // Every epoch line of a sound file is either handed out or counted as skipped.
      EXPECT_GT(r.epochs, 0u) << r.rel;
      EXPECT_LE(r.epochs, r.epoch_lines) << r.rel;
      EXPECT_GE(r.max_sats, 1u) << r.rel;
      EXPECT_LE(r.max_sats, 80u) << r.rel;
    }
  }
  for (const Case& c : cases) {
    const auto it = by_name.find(c.rel);
    ASSERT_NE(it, by_name.end()) << c.rel;
    EXPECT_EQ(it->second->epochs, c.epochs) << c.rel;
    EXPECT_EQ(it->second->skipped, c.skipped) << c.rel;
    EXPECT_EQ(it->second->max_sats, c.max_sats) << c.rel;
  }
}

TEST(RealData, PpkFilesHaveIncreasingTimesAndHeaderFields) {
  const fs::path dir = fs::path(TRV_SHARED_DATA_DIR) / "ppk/septentrio-1m-static";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "shared data absent";
  ObsReader r(dir / "base.obs");
  const RinexHeader& h = r.header();
  EXPECT_DOUBLE_EQ(h.version, 3.04);
  EXPECT_TRUE(h.approx_xyz.has_value());
  EXPECT_EQ(h.interval, 1.0);
  for (const char* sys : {"G", "R", "E", "C", "J"}) EXPECT_FALSE(h.obs_types.at(sys).empty()) << sys;
  std::optional<GPSTime> prev;
  std::size_t n = 0;
  for (const EpochObs& e : r.epochs()) {
    if (prev) {
      EXPECT_NEAR(e.time - *prev, 1.0, 1e-6);
    }
    prev = e.time;
    ++n;
  }
  EXPECT_EQ(n, 301u);
  ASSERT_TRUE(h.time_first.has_value());
  // The header's first time and the first epoch agree.
  EXPECT_NEAR(r.read_all().front().time - *h.time_first, 0.0, 1e-6);
}

}  // namespace
}  // namespace trv
