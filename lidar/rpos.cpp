// RPOS trajectory files: a 120-byte header, 240-byte little-endian records, a tail.
#include <bit>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/platform.h"
#include "lidar/lidar.h"

namespace trv {

namespace fs = std::filesystem;

namespace {

// Converts between trajectory bytes and RposFile, and moves those bytes from and to disk. Reading
// runs from read_rpos through parse_rpos to decode_record; writing runs from write_rpos through
// encode_rpos to encode_record. The two record functions repeat the same offsets, so a layout
// change must be made in both. Numbers are built from single bytes by shifting, which makes the
// result independent of the host's byte order. Header, tail and each record's lead and trail are
// carried as raw bytes.
std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The bits are reinterpreted, not converted: 1.0 is 0x3FF0000000000000, stored as six zero bytes,
// then F0 3F.
double load_f64(const std::uint8_t* p) { return std::bit_cast<double>(load_u64(p)); }
void store_f64(std::uint8_t* p, double v) { store_u64(p, std::bit_cast<std::uint64_t>(v)); }

RposRecord decode_record(const std::uint8_t* p) {
  RposRecord r;
  std::memcpy(r.lead.data(), p, r.lead.size());
  // Low byte first: 60 09 gives 0x0960, week 2400.
  r.week = static_cast<std::uint16_t>(p[6] | (p[7] << 8));
  r.sow = load_f64(p + 8);
  r.lat = load_f64(p + 16);
  r.lon = load_f64(p + 24);
  r.height = load_f64(p + 32);
  r.north = load_f64(p + 40);
  r.east = load_f64(p + 48);
  r.down = load_f64(p + 56);
  r.qw = load_f64(p + 64);
  r.qx = load_f64(p + 72);
  r.qy = load_f64(p + 80);
  r.qz = load_f64(p + 88);
  std::memcpy(r.trail.data(), p + 96, r.trail.size());
  return r;
}

void encode_record(const RposRecord& r, std::uint8_t* p) {
  std::memcpy(p, r.lead.data(), r.lead.size());
  p[6] = static_cast<std::uint8_t>(r.week & 0xFF);
  p[7] = static_cast<std::uint8_t>(r.week >> 8);
  store_f64(p + 8, r.sow);
  store_f64(p + 16, r.lat);
  store_f64(p + 24, r.lon);
  store_f64(p + 32, r.height);
  store_f64(p + 40, r.north);
  store_f64(p + 48, r.east);
  store_f64(p + 56, r.down);
  store_f64(p + 64, r.qw);
  store_f64(p + 72, r.qx);
  store_f64(p + 80, r.qy);
  store_f64(p + 88, r.qz);
  std::memcpy(p + 96, r.trail.data(), r.trail.size());
}

}  // namespace

RposFile parse_rpos(std::span<const std::uint8_t> bytes) {
  // Only the header is mandatory; exactly 120 bytes parse to no records and an empty tail.
  if (bytes.size() < RPOS_HEADER_SIZE) {
    throw Error(fmt::format("RPOS data too short for its {}-byte header ({} bytes)", RPOS_HEADER_SIZE, bytes.size()));
  }
  RposFile f;
  f.header.assign(bytes.begin(), bytes.begin() + RPOS_HEADER_SIZE);
  const std::size_t body = bytes.size() - RPOS_HEADER_SIZE;
  // Whole records only; the remainder becomes the tail. With 700 bytes the body is 580, giving 2
  // records and a tail of 100 bytes from offset 600.
  const std::size_t n = body / RPOS_RECORD_SIZE;
  f.records.reserve(n);
  const std::uint8_t* p = bytes.data() + RPOS_HEADER_SIZE;
  for (std::size_t i = 0; i < n; ++i, p += RPOS_RECORD_SIZE) f.records.push_back(decode_record(p));
  f.tail.assign(bytes.begin() + static_cast<std::ptrdiff_t>(RPOS_HEADER_SIZE + n * RPOS_RECORD_SIZE), bytes.end());
  return f;
}

RposFile read_rpos(const fs::path& path) {
  // Opening at the end lets tellg report the size, so the seek back to 0 is needed before reading.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw Error(fmt::format("cannot open RPOS file {}", path.string()));
  const std::streamoff size = in.tellg();
  if (size < 0) throw Error(fmt::format("cannot read RPOS file {}", path.string()));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  // A file that shrank after it was measured gives a short read, which is refused rather than
  // parsed with zero bytes at its end.
  if (in.gcount() != size) throw Error(fmt::format("cannot read RPOS file {}", path.string()));
  try {
    return parse_rpos(bytes);
  } catch (const Error& e) {
    // parse_rpos knows no file name, so the path is put in front of its message here.
    throw Error(fmt::format("{}: {}", path.string(), e.what()));
  }
}

std::vector<std::uint8_t> encode_rpos(std::span<const std::uint8_t> header, std::span<const RposRecord> records,
                                      std::span<const std::uint8_t> tail) {
  // Lengths are taken as given. parse_rpos finds the same split again only if the header has
  // RPOS_HEADER_SIZE bytes and the tail is shorter than one record.
  std::vector<std::uint8_t> out(header.size() + records.size() * RPOS_RECORD_SIZE + tail.size());
  std::uint8_t* p = out.data();
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!header.empty()) std::memcpy(p, header.data(), header.size());
  p += header.size();
  for (const RposRecord& r : records) {
    encode_record(r, p);
    p += RPOS_RECORD_SIZE;
  }
  if (!tail.empty()) std::memcpy(p, tail.data(), tail.size());
  return out;
}

void write_rpos(const fs::path& path, std::span<const std::uint8_t> header, std::span<const RposRecord> records,
                std::span<const std::uint8_t> tail) {
  const std::vector<std::uint8_t> bytes = encode_rpos(header, records, tail);
  fs::path tmp = path;
  // The temporary file lies beside the target, so the rename stays within one folder.
  tmp += ".tmp";
  {
    // The enclosing block closes the stream before the file is synced and renamed; Windows can
    // refuse to rename a file that is still open.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Buffered data may fail only when it is written out; flushing here brings that failure to the
    // check below instead of losing it in the destructor.
    if (out) out.flush();
    if (!out) {
      // Closed first because Windows can refuse to delete an open file.
      out.close();
      std::error_code ignore;
      fs::remove(tmp, ignore);
      throw Error(fmt::format("cannot write RPOS file {}", tmp.string()));
    }
  }
  // The content is on disk before the name points at it: a crash right after the rename must
  // not leave an empty or partial trajectory under the final name.
  if (auto err = platform::sync_file(tmp)) {
    // A failed cleanup is ignored so that the sync error is the one reported.
    std::error_code ignore;
    fs::remove(tmp, ignore);
    throw Error(*err);
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);  // atomic replacement on POSIX and on NTFS (MoveFileEx replace)
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    throw Error(fmt::format("cannot replace RPOS file {}: {}", path.string(), ec.message()));
  }
  // Comes after the rename because it is the folder's changed entry that has to reach the disk.
  platform::sync_folder(path.parent_path());
}

}  // namespace trv
