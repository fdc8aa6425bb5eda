// Camera trigger files (.MRK): one text line per exposure with its GPS instant, the offset of
// the camera sensor centre from the antenna phase centre and the aircraft's real-time position.
//
// A typical line (tab or blank separated):
//   12  345603.123456  [2310]  22.06,N  -4.10,E  163.51,V  38.42119860,Lat  27.14330010,Lon
//   112.345,Ellh  0.012345, 0.014567, 0.025000  50,Q
// Fields are found by their tags, never by column position, so reordered columns, tabs or runs of
// blanks and missing fields all read the same. Offsets are written in millimetres.
//
// Tolerances (all deliberate):
// - a line that cannot be read is dropped (debug log with file and line) and reading goes on;
// - only a line that starts with the two head numbers (sequence, seconds of week) and nothing
//   else before its week bracket is an event line, and it holds text only (no control bytes):
//   random bytes or another file type under a .MRK name yield no events, not invented ones;
// - a line whose week bracket holds a negative number, which some payloads write for an exposure
//   whose time was never recorded (time -259200.000000, week [-522], zero offsets), is dropped:
//   it carries no instant, and neither its own week nor the caller's default week may give it one.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/gps_time.h"

namespace trv {

// One camera exposure.
struct TriggerEvent {
  int seq = 0;                                    // sequence number as written (the photo index)
  GPSTime time;                                   // exposure instant, GPS time, normalised week/tow
  std::array<double, 3> offset_nev_m{0, 0, 0};    // sensor centre minus antenna phase centre, m:
                                                  // north, east, vertical (positive DOWNWARDS)
  std::optional<double> lat;                      // real-time latitude as logged, degrees
  std::optional<double> lon;                      // real-time longitude as logged, degrees
  std::optional<double> height;                   // real-time ellipsoidal height (Ellh), m
  std::optional<std::array<double, 3>> std_nev;   // logged standard deviations north, east,
                                                  // vertical, exactly as written (unit unconverted)
  std::optional<int> rtk_flag;                    // real-time quality code (Q): 50 fixed, 34 float,
                                                  // 16 single in the usual convention

  template <class Archive>
  void serialize(Archive& ar) {
    ar(seq, time.week, time.tow, offset_nev_m, lat, lon, height, std_nev, rtk_flag);
  }
};

// What reading a trigger file met, for telling the user about a file that is empty or not a
// trigger file at all.
struct MrkReadStats {
  std::size_t bytes = 0;     // size of the text read
  std::size_t lines = 0;     // lines that are neither blank nor comments
  std::size_t events = 0;    // events read
  std::size_t rejected = 0;  // lines that are not event lines (exposures without a time excluded)
};

// Reads a trigger file. `default_week` gives the GPS week to lines without a week bracket; without
// it such lines are dropped. The result is sorted by time (stable: equal instants keep file
// order). Throws trv::Error when the file cannot be opened; bad lines never throw.
std::vector<TriggerEvent> read_mrk(const std::filesystem::path& path,
                                   std::optional<int> default_week = std::nullopt, MrkReadStats* stats = nullptr);

// The same over text already in memory; `file_name` only labels the debug log entries.
std::vector<TriggerEvent> read_mrk_text(std::string_view text, std::optional<int> default_week = std::nullopt,
                                        std::string_view file_name = "<memory>", MrkReadStats* stats = nullptr);

}  // namespace trv
