// Streaming RINEX observation reader, versions 2.x, 3.x and 4.x.
//
// Opening a file parses its header only; epochs are read lazily in one forward pass with
// constant memory (one read buffer, one reused epoch), so base-station files of hundreds of
// megabytes stream at disk speed. A corrupt epoch never stops a pass: it is counted in
// `skipped_epochs()` and the reader goes on.
//
// Typical use:
//
//   ObsReader reader(path);                           // throws trv::Error (see below)
//   for (const EpochObs& e : reader.epochs()) {       // e is reused: copy what you keep
//     for (const SatObs& s : e.sats) { ... e.obs_of(s) ... }
//   }
//   log("{} epochs skipped", reader.skipped_epochs());
//
//   std::vector<EpochObs> all = reader.read_all(start, end);  // collected copies
//
// Layout: a header version of 3.0 or above, or no version (0), reads the version-3 layout;
// versions above 0 and below 3.0 the version-2 layout.
//
// Tolerances that apply to every epoch:
//   - an observation field left blank, unreadable, or written as exactly 0.0 is absent;
//   - a satellite without any present value, or with an unreadable id, or of a system without
//     observation types in the header, is left out of its epoch;
//   - a version-3 epoch cut short by end of file or by the next ">" line keeps the satellites
//     read so far, and the next epoch is still read in full;
//   - event and header-record epochs (flag above 1) are passed over: only flags 0 and 1 reach
//     callers;
//   - lines end at "\n", "\r\n" or a lone "\r"; tabs in observation lines count as four blanks;
//   - a damaged stretch (zeros or random bytes where an interrupted copy stopped, or a
//     preallocated logger file's unused end) is passed over with a warning that names the
//     byte offset and the size; good epochs after it are still read. More than
//     `kMaxJunkRun` bytes of it in one stretch end the pass there (a sparse tail of
//     gigabytes is not read through), again with a warning.
//
// Compressed files (gzip, Unix compress, zip) and Hatanaka compact RINEX are decoded on the
// fly (rinex/byte_source.h); offsets in warnings then count bytes of the decoded text.
//
// Not thread-safe; one pass at a time per reader (a new epochs() call restarts the pass and
// invalidates an earlier range).
#pragma once

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gps_time.h"
#include "core/input_warning.h"
#include "rinex/header.h"
#include "rinex/line_reader.h"
#include "rinex/types.h"

namespace trv {

// A matched epoch line (version-3 "> 2024 06 24 10 00 30.0000000  0 32" or version-2
// " 24  6 24 10  0 30.0000000  0 12G01G02...").
struct EpochLine {
  std::optional<GPSTime> time;  // none when the calendar date is impossible
  int flag = 0;                 // epoch flag digit (0-9)
  long long count = 0;          // satellite count, or number of records after a flag > 1
};

// `_V3_EPOCH_RE`: ">", optional blanks, 4-digit year, month, day, hour, minute (1-2 digits),
// seconds (1-2 digits, optional point and digits), flag digit, count; found anywhere in the line.
std::optional<EpochLine> match_v3_epoch_line(std::string_view line);
// `_V2_EPOCH_RE`: optional blanks, 2-digit year, month, day, hour, minute, seconds, flag digit,
// optional blanks, count; matched at the start of the line's first 32 characters.
std::optional<EpochLine> match_v2_epoch_line(std::string_view line);

class ObsReader {
 public:
  class EpochRange;

  // Opens a file and parses its header. Throws trv::Error when the file cannot be opened or
  // when the header has no observation types ("{file name}: no observation types found in
  // header").
  explicit ObsReader(const std::filesystem::path& path);
  // The same over an in-memory copy of a file's text; `name` stands for the file name in
  // messages.
  static ObsReader from_memory(std::string data, std::string name = "<memory>");
  // The same over any line reader (a decoder over bytes in memory, for instance).
  static ObsReader from_lines(LineReader lines, std::string name);

  ObsReader(ObsReader&&) noexcept;
  ObsReader& operator=(ObsReader&&) noexcept;
  ~ObsReader();

  const std::filesystem::path& path() const;
  const RinexHeader& header() const;
  // Number of epochs dropped during the latest pass (malformed epoch lines, impossible dates,
  // epochs without any satellite).
  int skipped_epochs() const;
  // Byte offset of the first data record.
  std::uint64_t data_offset() const;
  // Problems met during the latest pass, each naming the file and a byte offset: damaged
  // stretches passed over, a compressed stream cut short, compact RINEX records lost. Empty
  // for a clean file.
  std::vector<InputWarning> warnings() const;

  // A lazy pass over the epochs in file order, restarted from the first data record (and
  // `skipped_epochs` reset) at every call. Window and thinning, in this order:
  //   start:    epochs more than 0.0001 s before it are passed over;
  //   end:      the first epoch more than 0.0001 s (and less than six hours) after it ends
  //             the pass; an epoch six hours or more beyond it is misdated and passed over;
  //   decimate: a non-zero step (s) keeps an epoch only when its seconds of week are within
  //             0.001 s of a multiple of the step.
  EpochRange epochs(std::optional<GPSTime> start = std::nullopt, std::optional<GPSTime> end = std::nullopt,
                    std::optional<double> decimate = std::nullopt);
  // The same pass collected into a vector (copies).
  std::vector<EpochObs> read_all(std::optional<GPSTime> start = std::nullopt,
                                 std::optional<GPSTime> end = std::nullopt,
                                 std::optional<double> decimate = std::nullopt);

  // Closes the file; epochs() afterwards yields nothing.
  void close();

  struct Impl;

 private:
  explicit ObsReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The lazy sequence of one pass. `next()` returns the next epoch or nullptr at the end; the
// pointed-to epoch is reused by the following call. Also usable in a range-for loop.
class ObsReader::EpochRange {
 public:
  const EpochObs* next();

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = EpochObs;
    using difference_type = std::ptrdiff_t;
    using pointer = const EpochObs*;
    using reference = const EpochObs&;

    iterator() = default;
    reference operator*() const { return *cur_; }
    pointer operator->() const { return cur_; }
    iterator& operator++() {
      cur_ = range_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.cur_ == b.cur_; }

   private:
    friend class EpochRange;
    iterator(EpochRange* r, const EpochObs* c) : range_(r), cur_(c) {}
    EpochRange* range_ = nullptr;
    const EpochObs* cur_ = nullptr;
  };

  iterator begin() { return iterator(this, next()); }
  iterator end() { return iterator(this, nullptr); }

 private:
  friend class ObsReader;
  EpochRange(ObsReader::Impl* impl, std::optional<GPSTime> start, std::optional<GPSTime> end,
             std::optional<double> decimate)
      : impl_(impl), start_(start), end_(end), decimate_(decimate) {}
  ObsReader::Impl* impl_;
  std::optional<GPSTime> start_;
  std::optional<GPSTime> end_;
  std::optional<double> decimate_;
  bool done_ = false;
};

namespace detail {

// `_parse_obs_fields`: `count` observation fields of 16 characters from column `start` (value
// in 14 characters, loss-of-lock digit, signal-strength digit), one entry per field, none for
// an absent value. Tabs count as four blanks.
std::vector<std::optional<ObsValue>> _parse_obs_fields(std::string_view line, std::size_t start, std::size_t count);

}  // namespace detail
}  // namespace trv
