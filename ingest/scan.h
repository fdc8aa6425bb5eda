// Folder scanner: walks a survey folder, classifies every file by name (and, for ambiguous
// names, by a look at its first lines), and inspects RINEX files cheaply — header, first and
// last epoch — so that flights can be grouped and paired with base stations.
//
// Cost per file: photos, trigger files, raw logs and LiDAR files are classified by extension
// and never opened. RINEX files with a generic extension (.rnx .obs ...) or a long standard
// name have their first few hundred bytes read. Inspection parses the header, reads at most
// 2000 further lines when the header lacks the first epoch, and one block of the last 64 KiB
// when it lacks the last epoch; a base file of hundreds of megabytes is never read through.
//
// Compressed files (".gz", ".Z", ".zip" around a RINEX name, Hatanaka ".crx"/".yyd") are
// classified by the name inside the compression and read through their decoders. Their tail
// cannot be reached without decoding, so a missing last epoch costs one decoding pass.
//
// A damaged tail (zeros or random bytes where an interrupted copy stopped, a sparse or
// preallocated file) does not hide the last epoch: the tail search walks back over it (holes
// of a sparse file are skipped without reading) to the last epoch line, and the file gets a
// warning naming the byte offset and size of what was passed over.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gps_time.h"
#include "core/input_warning.h"
#include "rinex/header.h"

namespace trv {

// Folder of converted raw rover logs inside a job's output folder; never scanned.
inline constexpr const char* RTCM_CACHE_NAME = "_rtcm_cache";

// What a file in a survey folder is. `to_string` gives the labels shown to the user and
// logged: "photo", "mrk", "raw_rover", "lidar", "rinex_obs", "rinex_nav", "unknown".
enum class FileKind { PHOTO, MRK, RAW_ROVER, LIDAR, RINEX_OBS, RINEX_NAV, UNKNOWN };
std::string_view to_string(FileKind kind);

// One inspected RINEX file (observation or navigation).
struct ScannedFile {
  std::filesystem::path path;
  FileKind kind = FileKind::UNKNOWN;     // RINEX_OBS or RINEX_NAV
  std::optional<RinexHeader> header;     // absent when the file could not be read
  std::optional<GPSTime> time_first;     // first observation epoch (observation files only)
  std::optional<GPSTime> time_last;      // last observation epoch (observation files only)
  // "" ; "base" (the header looks like a base station); "rover" (the name matches a trigger
  // file's); "error: <message>" when inspection failed (the record is still usable).
  std::string note;
  // Problems met and passed over (a damaged tail, a cut compressed stream), each naming the
  // file and a byte offset; the times above come from the readable part.
  std::vector<InputWarning> warnings;

  std::string name() const { return path.filename().string(); }
};

// The result of scanning one folder. Every list is in ascending path order.
struct FlightFolder {
  std::filesystem::path root;
  std::vector<std::filesystem::path> photos;
  std::vector<std::filesystem::path> mrk_files;
  std::vector<ScannedFile> obs_files;
  std::vector<ScannedFile> nav_files;
  std::vector<std::filesystem::path> raw_rover_files;
  std::vector<std::filesystem::path> lidar_files;
  std::vector<std::filesystem::path> other_files;
  // "not a directory: <path>", "file limit reached; scan truncated",
  // "raw_rover_needs_conversion" (raw logs present and no observation file matches a trigger).
  std::vector<std::string> warnings;
};

// The kind of a file from its name; generic RINEX extensions and long standard RINEX names
// are decided by the file's first lines (an unreadable file is "unknown"). A compression
// suffix (".gz", ".Z", ".zip") is looked through: "x.21o.Z" is an observation file, and a
// compressed file whose inner name says nothing ("york0440.zip", "x.o.gz") is decided by its
// decoded first lines. The short Hatanaka letter "d" ("xxxx0780.21d") is an observation file.
FileKind classify_file(const std::filesystem::path& path);

// RINEX type letter ('O', 'N', 'G', 'M', 'L', 'E', 'C', 'J', 'P', 'H') from the first three
// lines of a file; absent when none of them is a RINEX version line or the file cannot be read.
std::optional<char> sniff_rinex_type(const std::filesystem::path& path);

// Header, first/last epoch and note of one RINEX file. `kind` is RINEX_OBS or RINEX_NAV;
// epochs are only looked for in observation files. Never throws: a failure leaves the note
// "error: <message>".
ScannedFile inspect_rinex(const std::filesystem::path& path, FileKind kind);

// Walks `root` (its subfolders too when `recursive`), skipping earlier outputs and the raw
// conversion cache, and classifies and inspects every file. At most `max_files` files are
// taken (in ascending path order); more add the truncation warning. Never throws.
FlightFolder scan_folder(const std::filesystem::path& root, bool recursive = true,
                         std::size_t max_files = 100000);

// Pieces of the scanner that tests and the fuzz harness reach directly.
namespace detail {

// Type letter from the first bytes of a file (up to three lines are looked at).
std::optional<char> _sniff_rinex_text(std::string_view head);

// Time of a version-3/4 epoch line (">" record anywhere in the line) or a version-2 epoch line
// (matched at the start of its first 32 characters), by the observation reader's patterns.
// Absent when the line does not match or its date is impossible.
std::optional<GPSTime> _epoch_line_time(std::string_view line, bool version2);

// The time of the LAST epoch line in a block of text. `first_line_partial` says the block was
// cut out of a file mid-line, so its first line is not a whole line.
std::optional<GPSTime> _last_epoch_in_text(std::string_view text, bool version2,
                                           bool first_line_partial);
// The same, also giving the offset of that epoch line in `text`.
std::optional<GPSTime> _last_epoch_in_text_at(std::string_view text, bool version2, bool first_line_partial,
                                              std::size_t& line_at);

// True when a file at `path` is inside an earlier output folder or the raw conversion cache:
// a path component ending in "Trevana_Output", equal to "Trevana" or equal to "_rtcm_cache".
bool _is_skipped_path(const std::filesystem::path& path);

}  // namespace detail
}  // namespace trv
