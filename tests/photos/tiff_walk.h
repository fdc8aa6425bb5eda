// A strict reader of the TIFF structure inside an EXIF block, independent of the EXIF library
// under test: every directory, its entries and its next-directory field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace trv::test {

struct TiffEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;      // the value-or-offset field as a 32-bit number
  std::size_t field_pos = 0;    // position of that field in the TIFF structure
  std::size_t data_size = 0;    // bytes of the value
};

struct TiffIfd {
  std::string name;             // "IFD0", "Exif", "GPS", "Interop", "IFD1"
  std::size_t start = 0;
  std::vector<TiffEntry> entries;
  std::size_t next_pos = 0;     // position of the next-directory field
  std::uint32_t next = 0;       // its value
};

class TiffWalk {
 public:
  // `tiff` starts at the byte-order mark ("II" or "MM"). Throws on any structural fault.
  explicit TiffWalk(std::span<const std::uint8_t> tiff) : d_(tiff) {
    if (d_.size() < 8) throw std::runtime_error("short TIFF");
    if (d_[0] == 'I' && d_[1] == 'I') le_ = true;
    else if (d_[0] == 'M' && d_[1] == 'M') le_ = false;
    else throw std::runtime_error("no byte order");
    if (u16(2) != 42) throw std::runtime_error("no TIFF magic");
    const auto& ifd0 = read("IFD0", u32(4));
    std::optional<std::uint32_t> exif, gps, interop;
    for (const auto& e : ifd0.entries) {
      if (e.tag == 34665) exif = e.value;
      if (e.tag == 34853) gps = e.value;
    }
    const std::uint32_t ifd1 = ifd0.next;
    if (exif) {
      const auto& ex = read("Exif", *exif);
      for (const auto& e : ex.entries)
        if (e.tag == 40965) interop = e.value;
    }
    if (gps) read("GPS", *gps);
    if (interop) read("Interop", *interop);
    if (ifd1) read("IFD1", ifd1);
  }

  const std::vector<TiffIfd>& ifds() const { return ifds_; }
  const TiffIfd* find(const std::string& name) const {
    for (const auto& i : ifds_)
      if (i.name == name) return &i;
    return nullptr;
  }
  bool little_endian() const { return le_; }
  std::uint16_t u16(std::size_t at) const {
    check(at, 2);
    return le_ ? static_cast<std::uint16_t>(d_[at] | d_[at + 1] << 8) : static_cast<std::uint16_t>(d_[at] << 8 | d_[at + 1]);
  }
  std::uint32_t u32(std::size_t at) const {
    check(at, 4);
    return le_ ? (std::uint32_t(d_[at]) | std::uint32_t(d_[at + 1]) << 8 | std::uint32_t(d_[at + 2]) << 16 | std::uint32_t(d_[at + 3]) << 24)
               : (std::uint32_t(d_[at]) << 24 | std::uint32_t(d_[at + 1]) << 16 | std::uint32_t(d_[at + 2]) << 8 | std::uint32_t(d_[at + 3]));
  }
  // Bytes of an entry's value (inline or at its offset).
  std::vector<std::uint8_t> value_bytes(const TiffEntry& e) const {
    const std::size_t at = e.data_size > 4 ? e.value : e.field_pos;
    check(at, e.data_size);
    return std::vector<std::uint8_t>(d_.begin() + at, d_.begin() + at + e.data_size);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rationals(const TiffEntry& e) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::uint32_t i = 0; i < e.count; ++i) out.emplace_back(u32(e.value + 8 * i), u32(e.value + 8 * i + 4));
    return out;
  }

  static std::size_t type_size(std::uint16_t type) {
    switch (type) {
      case 1: case 2: case 6: case 7: return 1;
      case 3: case 8: return 2;
      case 4: case 9: case 11: return 4;
      case 5: case 10: case 12: return 8;
      default: return 1;
    }
  }

 private:
  void check(std::size_t at, std::size_t n) const {
    if (at > d_.size() || n > d_.size() - at) throw std::runtime_error("offset past the end");
  }
  const TiffIfd& read(const std::string& name, std::uint32_t start) {
    TiffIfd ifd;
    ifd.name = name;
    ifd.start = start;
    const std::uint16_t n = u16(start);
    for (std::uint16_t i = 0; i < n; ++i) {
      const std::size_t at = start + 2 + 12u * i;
      TiffEntry e{u16(at), u16(at + 2), u32(at + 4), u32(at + 8), at + 8, 0};
      e.data_size = type_size(e.type) * e.count;
      ifd.entries.push_back(e);
    }
    ifd.next_pos = start + 2 + 12u * n;
    ifd.next = u32(ifd.next_pos);
    ifds_.push_back(ifd);
    return ifds_.back();
  }

  std::span<const std::uint8_t> d_;
  bool le_ = true;
  std::vector<TiffIfd> ifds_;
};

}  // namespace trv::test
