// Builders of small survey folder trees for the scanner and grouping tests: a temporary folder,
// tiny RINEX observation files with a few epochs, trigger files and empty photos.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/gps_time.h"

namespace trv::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "ingest")
      : path_(fs::temp_directory_path() /
              ("trv_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Writes `content` to `path`, creating the folders on the way.
inline fs::path write_file(const fs::path& path, const std::string& content = "") {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  return path;
}

// A calendar instant (GPS scale) as a GPSTime.
inline GPSTime gps(int y, int mo, int d, int h, int mi, double s) {
  return GPSTime::from_datetime(make_calendar(y, mo, d, h, mi, s));
}

// Calendar fields of one epoch.
struct Epoch {
  int y, mo, d, h, mi;
  double s;
};

// Epochs every `step_s` seconds from a start, for `count` epochs.
inline std::vector<Epoch> epochs_from(Epoch start, int count, double step_s) {
  std::vector<Epoch> out;
  const CalendarTime t0 = make_calendar(start.y, start.mo, start.d, start.h, start.mi, start.s);
  for (int i = 0; i < count; ++i) {
    const auto t = t0 + std::chrono::microseconds(static_cast<long long>(i * step_s * 1e6));
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{t - day};
    out.push_back({int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
                   int(hms.hours().count()), int(hms.minutes().count()),
                   double(hms.seconds().count()) + hms.subseconds().count() * 1e-6});
  }
  return out;
}

inline std::string header_line(const std::string& content, const std::string& label) {
  return fmt::format("{:<60}{}\n", content, label);
}

inline std::string header_time(const Epoch& e) {
  return fmt::format("  {:4d}{:6d}{:6d}{:6d}{:6d}{:13.7f}     GPS", e.y, e.mo, e.d, e.h, e.mi, e.s);
}

struct ObsSpec {
  double version = 3.04;
  std::string marker = "ROVER";
  std::vector<std::string> comments;
  bool write_first = true;  // TIME OF FIRST OBS in the header
  bool write_last = true;   // TIME OF LAST OBS in the header
  std::vector<Epoch> epochs;
};

// A small but well-formed observation file: GPS C1C/L1C (version 3) or C1/L1 (version 2), two
// satellites per epoch.
inline std::string obs_text(const ObsSpec& spec) {
  const bool v2 = spec.version < 3.0;
  std::string s;
  s += header_line(fmt::format("{:9.2f}           OBSERVATION DATA    {}", spec.version, v2 ? "G" : "M"),
                   "RINEX VERSION / TYPE");
  s += header_line("test", "PGM / RUN BY / DATE");
  for (const auto& c : spec.comments) s += header_line(c, "COMMENT");
  s += header_line(spec.marker, "MARKER NAME");
  s += header_line("  4027881.6280   307046.0390  4919499.5050", "APPROX POSITION XYZ");
  if (v2) {
    s += header_line("     2    C1    L1", "# / TYPES OF OBSERV");
  } else {
    s += header_line("G    2 C1C L1C", "SYS / # / OBS TYPES");
  }
  if (spec.write_first && !spec.epochs.empty()) s += header_line(header_time(spec.epochs.front()), "TIME OF FIRST OBS");
  if (spec.write_last && !spec.epochs.empty()) s += header_line(header_time(spec.epochs.back()), "TIME OF LAST OBS");
  s += header_line("", "END OF HEADER");
  for (const auto& e : spec.epochs) {
    if (v2) {
      s += fmt::format(" {:02d} {:2d} {:2d} {:2d} {:2d}{:11.7f}  0  2G01G02\n", e.y % 100, e.mo, e.d, e.h, e.mi, e.s);
      s += "  20000000.000   100000000.000\n  21000000.000   110000000.000\n";
    } else {
      s += fmt::format("> {:4d} {:02d} {:02d} {:02d} {:02d} {:10.7f}  0  2\n", e.y, e.mo, e.d, e.h, e.mi, e.s);
      s += "G01  20000000.000   100000000.000\nG02  21000000.000   110000000.000\n";
    }
  }
  return s;
}

inline std::string nav_text() {
  return header_line("     3.04           N: GNSS NAV DATA    M: MIXED", "RINEX VERSION / TYPE") +
         header_line("", "END OF HEADER");
}

// A DJI-style trigger line: sequence, seconds of week, [week], offsets, position, quality.
inline std::string mrk_line(int seq, double tow, std::optional<int> week) {
  const std::string w = week ? fmt::format("[{}]", *week) : "";
  return fmt::format("{}\t{:.6f}\t{}\t22.06,N\t-4.10,E\t163.51,V\t38.42119860,Lat\t27.14330010,Lon\t"
                     "112.345,Ellh\t0.012,0.014,0.025\t50,Q\n",
                     seq, tow, w);
}

// Trigger file with one event per instant (all in the week of the instants when `with_week`).
inline std::string mrk_text(const std::vector<GPSTime>& times, bool with_week = true) {
  std::string s;
  int seq = 1;
  for (const auto& t : times) s += mrk_line(seq++, t.tow, with_week ? std::optional<int>(t.week) : std::nullopt);
  return s;
}

}  // namespace trv::testing
