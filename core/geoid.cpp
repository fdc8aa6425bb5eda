/*
 * Loads grids of geoid undulations and interpolates them bilinearly, so that an ellipsoidal height
 * can be turned into an orthometric one. A grid arrives as a zip of .npy members, which
 * model_from_zip reads through read_npy_member and HeaderParser, or as plain text, where
 * parse_geoid_text chooses between parse_isg and parse_points. Both routes end in the GeoidModel
 * constructor, with rows in ascending latitude and NaN at nodes without data. save writes the
 * archive layout that load reads back. Bad input is thrown as Error, but load_bundled_geoid logs
 * it and returns null; it keeps a loaded grid in a static guarded by a mutex.
 */
#include "core/geoid.h"

#include <zip.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/data_dir.h"
#include "core/error.h"
#include "core/log.h"

namespace trv {
namespace fs = std::filesystem;

// to_doubles, to_text and npy_bytes copy element bytes between memory and member without swapping
// them, so a big-endian build would give wrong numbers rather than an error.
static_assert(std::endian::native == std::endian::little,
              "the .npy members are read and written as little-endian bytes");

namespace {

// Marks a node without data; undulation turns it into an empty result.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Paths as UTF-8 text: libzip takes UTF-8 file names on every platform, and Windows user folders
// often hold letters outside the ANSI code page.
std::string utf8(const fs::path& p) {
  // u8string yields char8_t text, which does not convert to std::string, hence the copy by
  // iterators.
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Largest member accepted: far above any national grid (TG20 is about 5 MB), small enough that a
// lying header cannot make us reserve absurd memory.
constexpr std::uint64_t kMaxMemberBytes = std::uint64_t{1} << 30;
// The length field of a 2.x header can claim up to 4 GiB; this cap is tested before the header
// buffer is allocated.
constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t{1} << 16;

// ---------------------------------------------------------------------------------------------
// .npy format: "\x93NUMPY", major, minor, header length (uint16 for 1.x, uint32 for 2.x/3.x), a
// Python dict literal {'descr': ..., 'fortran_order': ..., 'shape': (...), } padded with blanks
// and ending in "\n", then the raw data.

struct NpyArray {
  char kind = 0;                    // 'f' float, 'U' UTF-32 text, 'S' byte text
  std::size_t itemsize = 0;         // bytes per element
  std::vector<std::uint64_t> shape; // C order
  // An empty shape, as of a scalar text, leaves the product at 1 element.
  std::uint64_t count = 1;          // product of shape
  std::string data;                 // count * itemsize bytes
};

// Makes one forward pass over the dict literal. pos_ is the shared cursor: the helpers that accept
// text leave it just past what they took, and a mismatch throws. The parser keeps a view of the
// header and a reference to the label, so both must outlive it.
class HeaderParser {
 public:
  HeaderParser(std::string_view text, const std::string& where) : s_(text), where_(where) {}

  // Fills kind, itemsize and shape; throws on anything numpy itself would not write.
  void parse(NpyArray& out) {
    // These flags serve twice: a repeated key falls through to the error branch below, and a
    // missing key is caught after the closing brace.
    bool have_descr = false, have_order = false, have_shape = false;
    skip_ws();
    expect('{');
    for (;;) {
      skip_ws();
      // Testing for the brace at the top of the loop lets the dictionary end with a comma after
      // its last entry.
      if (peek() == '}') break;
      const std::string key = parse_string();
      skip_ws();
      expect(':');
      skip_ws();
      if (key == "descr" && !have_descr) {
        parse_descr(parse_string(), out);
        have_descr = true;
      } else if (key == "fortran_order" && !have_order) {
        // Elements are later copied in file order and taken as row by row, so column-major data
        // would come out scrambled.
        if (consume("False")) {
        } else if (consume("True")) {
          fail("Fortran-ordered arrays are not supported");
        } else {
          fail("bad fortran_order value");
        }
        have_order = true;
      } else if (key == "shape" && !have_shape) {
        parse_shape(out);
        have_shape = true;
      } else {
        fail("unexpected or repeated header key '" + key + "'");
      }
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      skip_ws();
      if (peek() != '}') fail("malformed header dictionary");
    }
    expect('}');
    skip_ws();
    // The blanks and newline that pad the header have just been skipped, so whatever remains does
    // not belong to it.
    if (pos_ != s_.size()) fail("trailing text after the header dictionary");
    if (!have_descr || !have_order || !have_shape) fail("header lacks descr, fortran_order or shape");
  }

 private:
  [[noreturn]] void fail(const std::string& what) const { throw Error(where_ + ": " + what); }
  // The NUL given at the end matches no character the callers look for, so a truncated header ends
  // in fail() and not in a read past the text.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t')) ++pos_;
  }
  void expect(char c) {
    if (peek() != c) fail(std::string("malformed header: expected '") + c + "'");
    ++pos_;
  }
  bool consume(std::string_view word) {
    // pos_ never passes the end, so substr cannot throw; close to the end it gives a shorter
    // piece, which compares unequal.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  std::string parse_string() {
    const char q = peek();
    if (q != '\'' && q != '"') fail("malformed header: expected a quoted string");
    const std::size_t end = s_.find(q, pos_ + 1);
    if (end == std::string_view::npos) fail("malformed header: unterminated string");
    std::string out(s_.substr(pos_ + 1, end - pos_ - 1));
    // The search for the closing quote knows nothing of escapes, so with a backslash inside, the
    // end found could be the wrong quote.
    if (out.find('\\') != std::string::npos) fail("malformed header: escapes are not supported");
    pos_ = end + 1;
    return out;
  }
  std::uint64_t parse_uint() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    // Fifteen digits stay below 10^15, which fits 64 bits, so the conversion below cannot overflow
    // and its result needs no test.
    if (pos_ == start || pos_ - start > 15) fail("malformed header: bad dimension");
    std::uint64_t v = 0;
    std::from_chars(s_.data() + start, s_.data() + pos_, v);
    return v;
  }
  void parse_shape(NpyArray& out) {
    expect('(');
    skip_ws();
    out.shape.clear();
    bool trailing_comma = false;
    // "()" skips the loop and leaves an empty shape, a scalar; "(3, 4)" gives two dimensions, and
    // "(3,)" gives one with trailing_comma set.
    while (peek() != ')') {
      out.shape.push_back(parse_uint());
      skip_ws();
      trailing_comma = false;
      if (peek() == ',') {
        ++pos_;
        trailing_comma = true;
        skip_ws();
      } else if (peek() != ')') {
        fail("malformed header: bad shape tuple");
      }
      if (out.shape.size() > 8) fail("too many dimensions");
    }
    // "(3)" is no tuple in the header's language: a single dimension carries its comma.
    if (out.shape.size() == 1 && !trailing_comma) fail("malformed header: bad shape tuple");
    ++pos_;
  }
  // Turns a dtype string into kind and bytes per element: "<U12" is 12 code points of 4 bytes, so
  // itemsize 48, while "|S5" is 5 bytes. Byte orders other than little-endian fall to the error
  // branch.
  void parse_descr(const std::string& d, NpyArray& out) {
    auto count_of = [&](std::string_view digits) -> std::size_t {
      std::size_t n = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The whole suffix must be digits, so "12x" is refused. Zero is refused too, which keeps
      // itemsize positive for the division in read_npy_member.
      if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || n == 0 ||
          n > 4096) {
        fail("unsupported dtype '" + d + "'");
      }
      return n;
    };
    if (d == "<f8") {
      out.kind = 'f';
      out.itemsize = 8;
    } else if (d == "<f4") {
      out.kind = 'f';
      out.itemsize = 4;
    } else if (d.size() > 2 && d.compare(0, 2, "<U") == 0) {
      out.kind = 'U';
      out.itemsize = 4 * count_of(std::string_view(d).substr(2));
    } else if (d.size() > 2 && (d.compare(0, 2, "|S") == 0 || d.compare(0, 2, "<S") == 0)) {
      out.kind = 'S';
      out.itemsize = count_of(std::string_view(d).substr(2));
    } else {
      fail("unsupported dtype '" + d + "'");
    }
  }

  std::string_view s_;
  const std::string& where_;
  std::size_t pos_ = 0;
};

// One zip member, read as an .npy array. The data is read in chunks as it arrives, so a header
// or a zip directory that claims more than the member holds costs no large allocation.
NpyArray read_npy_member(zip_t* za, zip_int64_t index, const std::string& where) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    throw Error(where + ": " + zip_strerror(za));
  }
  // The deleter closes the member on the error paths below as well as on return.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
      zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0), &zip_fclose);
  if (!file) throw Error(where + ": " + zip_strerror(za));

  // zip_fread may deliver less than was asked, so this loops until n bytes are there; a result of
  // 0 means the member has ended.
  auto read_exact = [&](char* dst, std::uint64_t n) {
    std::uint64_t done = 0;
    while (done < n) {
      const zip_uint64_t want = std::min<std::uint64_t>(n - done, 1u << 20);
      const zip_int64_t got = zip_fread(file.get(), dst + done, want);
      if (got < 0) throw Error(where + ": " + zip_file_strerror(file.get()));
      if (got == 0) throw Error(where + ": member ends early (shape larger than the data)");
      done += static_cast<std::uint64_t>(got);
    }
  };

  char preamble[12];
  // The first 8 bytes are the 6-byte magic and the two version bytes. The width of the length
  // field depends on the major version, so it is read separately.
  read_exact(preamble, 8);
  if (std::memcmp(preamble, "\x93NUMPY", 6) != 0) throw Error(where + ": not an .npy array");
  const auto major = static_cast<unsigned char>(preamble[6]);
  std::uint64_t header_len = 0;
  std::uint64_t preamble_len = 0;
  if (major == 1) {
    read_exact(preamble + 8, 2);
    // Low byte first: 0x76 0x00 gives 118. The casts to unsigned char keep a byte of 0x80 or more
    // from being sign-extended into the result.
    header_len = static_cast<unsigned char>(preamble[8]) | (static_cast<unsigned>(static_cast<unsigned char>(preamble[9])) << 8);
    preamble_len = 10;
  } else if (major == 2 || major == 3) {
    read_exact(preamble + 8, 4);
    // Goes from the last byte to the first, as the last one is the most significant.
    for (int k = 3; k >= 0; --k) header_len = (header_len << 8) | static_cast<unsigned char>(preamble[8 + k]);
    preamble_len = 12;
  } else {
    throw Error(where + ": unsupported .npy version " + std::to_string(major));
  }
  if (header_len == 0 || header_len > kMaxHeaderBytes) throw Error(where + ": bad .npy header length");
  std::string header(static_cast<std::size_t>(header_len), '\0');
  read_exact(header.data(), header_len);

  NpyArray arr;
  HeaderParser(header, where).parse(arr);
  std::uint64_t bytes = arr.itemsize;
  for (std::uint64_t d : arr.shape) {
    // Dividing the limit avoids an overflow in the product. For shape (100000, 100000) of 8-byte
    // elements, the first step gives 800000 bytes; the second compares that with 2^30 / 100000 =
    // 10737 and throws. A zero dimension makes the total 0, and it stays 0.
    if (d != 0 && bytes > kMaxMemberBytes / d) throw Error(where + ": array too large");
    bytes *= d;
  }
  arr.count = arr.itemsize ? bytes / arr.itemsize : 0;
  if (bytes > kMaxMemberBytes) throw Error(where + ": array too large");
  // When the archive states the size, it must match to the byte: a 1.x member with a 118-byte
  // header and 181 doubles takes 10 + 118 + 1448 = 1576 bytes. Archives that give no size are
  // still checked by the reading below.
  if ((st.valid & ZIP_STAT_SIZE) && st.size != preamble_len + header_len + bytes) {
    throw Error(where + ": member size does not match the array shape");
  }
  arr.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 20)));
  std::uint64_t done = 0;
  char chunk[1 << 14];
  while (done < bytes) {
    const std::uint64_t want = std::min<std::uint64_t>(bytes - done, sizeof chunk);
    const zip_int64_t got = zip_fread(file.get(), chunk, want);
    if (got < 0) throw Error(where + ": " + zip_file_strerror(file.get()));
    if (got == 0) throw Error(where + ": member ends early (shape larger than the data)");
    arr.data.append(chunk, static_cast<std::size_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  // Reading on to the end lets the archive check the member's CRC.
  const zip_int64_t extra = zip_fread(file.get(), chunk, 1);
  if (extra < 0) throw Error(where + ": " + zip_file_strerror(file.get()));
  if (extra > 0) throw Error(where + ": member holds more data than its shape");
  return arr;
}

// Expects kind 'f', which model_from_zip has tested; an itemsize other than 8 then means 4-byte
// floats. memcpy is used because the byte string need not be aligned for doubles or floats.
std::vector<double> to_doubles(const NpyArray& a) {
  std::vector<double> out(static_cast<std::size_t>(a.count));
  if (a.itemsize == 8) {
    if (!out.empty()) std::memcpy(out.data(), a.data.data(), out.size() * 8);
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      float f;
      std::memcpy(&f, a.data.data() + i * 4, 4);
      out[i] = f;
    }
  }
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so U+FFFD takes their place and the
  // output stays valid.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For U+00E9 the top bits give 0xC0 | 3 = 0xC3 and the low six give 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-8 to code points; a malformed sequence becomes U+FFFD.
std::vector<std::uint32_t> utf8_to_utf32(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The leading bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
    // in this place, or a byte that cannot lead, gives 0 and is treated as malformed.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // A sequence cut off by the end of the text is refused here, before the loop could read past
    // it.
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      ok = (cc >> 6) == 2;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so a good character after a bad lead byte survives: 0xE2 0x41
      // becomes U+FFFD and 'A'.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string to_text(const NpyArray& a, const std::string& where) {
  // A count of 1 admits both a scalar, shape (), and an array of one element, shape (1,).
  if ((a.kind != 'U' && a.kind != 'S') || a.count != 1) {
    throw Error(where + ": the name must be a single text value");
  }
  std::string out;
  if (a.kind == 'S') {
    // Fixed-width byte text is padded with NULs. Without one, find gives npos and min falls back
    // to the full size.
    out = a.data.substr(0, std::min(a.data.find('\0'), a.data.size()));
  } else {
    for (std::size_t i = 0; i + 4 <= a.data.size(); i += 4) {
      std::uint32_t cp;
      std::memcpy(&cp, a.data.data() + i, 4);
      if (cp == 0) break;  // numpy pads fixed-width text with NULs
      append_utf8(out, cp);
    }
  }
  return out;
}

// Builds a complete version 1.0 member in memory, the counterpart of read_npy_member. The caller
// must see to it that nbytes is the product of shape times the element size in descr, since this
// is not checked here.
std::string npy_bytes(std::string_view descr, const std::vector<std::uint64_t>& shape, const void* data,
                      std::size_t nbytes) {
  std::string shape_text = "(";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (k) shape_text += ", ";
    shape_text += std::to_string(shape[k]);
  }
  // One dimension is written as "(181,)", the form parse_shape insists on; an empty shape stays
  // "()".
  if (shape.size() == 1) shape_text += ",";
  shape_text += ")";
  std::string header =
      fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': {}, }}", descr, shape_text);
  // Pad with blanks so that the data starts on a 64-byte boundary, as numpy does.
  const std::size_t total = 10 + header.size() + 1;
  // With a 70-character header total is 10 + 70 + 1 = 81, and 47 blanks bring it to 128. The outer
  // remainder keeps a total that is already a multiple of 64 from getting 64 blanks more.
  header.append((64 - total % 64) % 64, ' ');
  header += '\n';
  std::string out = "\x93NUMPY";
  out += '\x01';
  // Appended as a single character, because a string literal would end at this NUL and the byte
  // would be lost.
  out += '\x00';
  // Two bytes suffice for the length: save passes at most two dimensions, so the header stays far
  // below 65536 characters.
  out += static_cast<char>(header.size() & 0xFF);
  out += static_cast<char>((header.size() >> 8) & 0xFF);
  out += header;
  out.append(static_cast<const char*>(data), nbytes);
  return out;
}

// Finds "lats.npy", or a bare "lats" as some writers name members.
zip_int64_t locate(zip_t* za, const char* member) {
  const std::string npy = std::string(member) + ".npy";
  zip_int64_t idx = zip_name_locate(za, npy.c_str(), 0);
  // Tried second, so the member with the .npy suffix wins when both exist. A negative result tells
  // the caller that neither does.
  if (idx < 0) idx = zip_name_locate(za, member, 0);
  return idx;
}

// Requires the members lats, lons and grid, while name is optional. The archive is only borrowed:
// the caller opens and closes it, and the finished model holds its own copies of the data.
GeoidModel model_from_zip(zip_t* za, const std::string& label) {
  auto need = [&](const char* member) {
    const zip_int64_t idx = locate(za, member);
    if (idx < 0) throw Error(label + ": member '" + member + "' missing");
    return read_npy_member(za, idx, label + ": member '" + member + "'");
  };
  const NpyArray lats = need("lats");
  const NpyArray lons = need("lons");
  const NpyArray grid = need("grid");
  // read_npy_member also returns text arrays, which to_doubles would misread as numbers, so the
  // kind is tested first.
  for (const auto* a : {&lats, &lons, &grid}) {
    if (a->kind != 'f') throw Error(label + ": axes and grid must be floating-point arrays");
  }
  if (lats.shape.size() != 1 || lons.shape.size() != 1) throw Error(label + ": axes must be 1-D arrays");
  // The dimensions are compared one by one because the constructor sees only the total: a 3 x 4
  // grid with axes of 4 and 3 values has the right count of 12, but its values would land at the
  // wrong nodes.
  if (grid.shape.size() != 2 || grid.shape[0] != lats.shape[0] || grid.shape[1] != lons.shape[0]) {
    throw Error(label + ": grid shape does not match axis lengths");
  }
  std::string name = "TG20";
  // A missing name keeps the default, but a name that is present and is not a single text value
  // throws.
  if (const zip_int64_t idx = locate(za, "name"); idx >= 0) {
    const std::string where = label + ": member 'name'";
    name = to_text(read_npy_member(za, idx, where), where);
  }
  // The constructor's messages do not say which grid they concern, so the label is put in front
  // here.
  try {
    return GeoidModel(to_doubles(lats), to_doubles(lons), to_doubles(grid), std::move(name));
  } catch (const Error& e) {
    throw Error(label + ": " + e.what());
  }
}

// Closes an archive without writing anything, which suits the read-only handles it is used for.
// save handles its archive by hand, because there closing is the step that writes the file.
struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};

std::string zip_error_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  // The text belongs to err, so it is copied before err is released.
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Plain-text grids.

std::string lower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
  // untouched.
  for (char& c : out) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return out;
}

// The result is a view into the caller's text, not a copy, so it is valid only as long as that
// text. The casts matter because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads a number independently of the locale, so the decimal sign is a point everywhere. The whole
// token must be used up: "12.5m" gives nothing. "nan" and "inf" do pass, so callers that need a
// finite value test for it themselves.
std::optional<double> number(std::string_view tok) {
  tok = trim(tok);
  // from_chars does not accept a leading plus sign.
  if (!tok.empty() && tok.front() == '+') tok.remove_prefix(1);
  double v = 0.0;
  const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (tok.empty() || r.ec != std::errc() || r.ptr != tok.data() + tok.size()) return std::nullopt;
  return v;
}

// 35°00'00" (any non-digit separators) or plain degrees.
std::optional<double> dms_number(std::string_view tok) {
  tok = trim(tok);
  // The sign is taken from the text, not from the degrees, so that -0°30' does not lose it.
  const bool negative = !tok.empty() && tok.front() == '-';
  double parts[3] = {0, 0, 0};
  int n = 0;
  std::size_t i = negative ? 1 : 0;
  while (i < tok.size() && n < 3) {
    while (i < tok.size() && !(tok[i] >= '0' && tok[i] <= '9')) ++i;
    if (i >= tok.size()) break;
    double v = 0.0;
    // The fixed format takes no exponent, so an 'E' between two digit groups acts as a separator
    // like other letters.
    const auto r = std::from_chars(tok.data() + i, tok.data() + tok.size(), v, std::chars_format::fixed);
    if (r.ec != std::errc()) return std::nullopt;
    parts[n++] = v;
    i = static_cast<std::size_t>(r.ptr - tok.data());
  }
  if (n == 0) return std::nullopt;
  // 35°30'36" gives 35 + 0.5 + 0.01 = 35.51. The sign is applied to the sum, so -35°30' is -35.5
  // and not -34.5.
  const double deg = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
  return negative ? -deg : deg;
}

// A line cursor over text it does not own. line_no is 1 after the first call of next, ready for
// messages. Both "\n" and "\r\n" endings work, and a last line without an ending is still
// returned.
struct TextLines {
  std::string_view text;
  std::size_t pos = 0;
  std::size_t line_no = 0;
  bool next(std::string_view& line) {
    if (pos >= text.size()) return false;
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // After an unterminated last line this lies one past the size, which is why next tests with >=
    // and not with equality.
    pos = end + 1;
    ++line_no;
    return true;
  }
};

// Reads a text grid in two phases that share one line cursor: "key = value" lines up to
// end_of_head, then the node values. Because the cursor carries on, line numbers in messages count
// from the start of the text.
GeoidModel parse_isg(std::string_view text, std::string name, const std::string& label) {
  TextLines lines{text};
  std::string_view line;
  std::map<std::string, std::string> head;
  bool ended = false;
  while (lines.next(line)) {
    const std::string_view t = trim(line);
    // Only the 11 characters of the marker are compared, so a rule of "=" signs may follow it.
    if (lower(t.substr(0, 11)) == "end_of_head") {
      ended = true;
      break;
    }
    const std::size_t sep = t.find_first_of("=:");
    // Titles and separator lines carry no value and are passed over.
    if (sep == std::string_view::npos) continue;
    std::string key;
    // Normalises the spelling of keys: "Lat  Min" and "lat_min" both become "lat_min", since
    // blanks turn into underscores and a run of them shrinks to one.
    for (char c : lower(trim(t.substr(0, sep)))) {
      const char k = (c == ' ' || c == '\t') ? '_' : c;
      if (k == '_' && !key.empty() && key.back() == '_') continue;
      key += k;
    }
    head[key] = std::string(trim(t.substr(sep + 1)));
  }
  if (!ended) throw Error(label + ": header without end_of_head");
  // A header without coord_units is read as plain degrees.
  const bool dms = lower(head.count("coord_units") ? head["coord_units"] : "deg") == "dms";
  // Fetches a required value. angle is false for the row and column counts, so they are read as
  // plain numbers even when the coordinates are in degrees, minutes and seconds.
  auto get = [&](const char* key, bool angle) -> double {
    const auto it = head.find(key);
    if (it == head.end()) throw Error(label + ": header lacks '" + key + "'");
    const auto v = angle && dms ? dms_number(it->second) : number(it->second);
    if (!v || !std::isfinite(*v)) throw Error(label + ": bad header value for '" + key + "'");
    return *v;
  };
  const double lat_min = get("lat_min", true), lat_max = get("lat_max", true);
  const double lon_min = get("lon_min", true), lon_max = get("lon_max", true);
  const double dlat = get("delta_lat", true), dlon = get("delta_lon", true);
  const double nrows_d = get("nrows", false), ncols_d = get("ncols", false);
  // Text that is not a number, such as "---", leaves this empty, and then no value is treated as
  // missing.
  const std::optional<double> nodata = head.count("nodata") ? number(head["nodata"]) : std::nullopt;
  // With node_offset 1 the extents are cell edges and the nodes lie half a spacing inside: 34 to
  // 36 at a spacing of 0.5 puts 4 rows at 34.25 to 35.75.
  const bool cell_centred = head.count("node_offset") && number(head["node_offset"]).value_or(0) == 1.0;
  // Tested while still doubles, because converting an out-of-range double to size_t is undefined,
  // and before anything is allocated from these counts.
  if (!(nrows_d >= 1 && ncols_d >= 1 && nrows_d * ncols_d <= 1.0e8) || nrows_d != std::floor(nrows_d) ||
      ncols_d != std::floor(ncols_d) || !(dlat > 0) || !(dlon > 0)) {
    throw Error(label + ": bad grid size in the header");
  }
  const auto nrows = static_cast<std::size_t>(nrows_d), ncols = static_cast<std::size_t>(ncols_d);
  // Node positions from the extents (delta values are often rounded in the header); the extents
  // and the node counts must agree to half a spacing.
  const double first_lat = lat_min + (cell_centred ? dlat / 2 : 0.0);
  const double last_lat = lat_max - (cell_centred ? dlat / 2 : 0.0);
  const double first_lon = lon_min + (cell_centred ? dlon / 2 : 0.0);
  const double last_lon = lon_max - (cell_centred ? dlon / 2 : 0.0);
  // For latitudes 34 to 36 at 0.5, five rows end at 34 + 4 * 0.5 = 36 and pass; four rows end at
  // 35.5, off by more than 0.25, and throw.
  if (std::fabs(first_lat + static_cast<double>(nrows - 1) * dlat - last_lat) > dlat / 2 ||
      std::fabs(first_lon + static_cast<double>(ncols - 1) * dlon - last_lon) > dlon / 2) {
    throw Error(label + ": header extents do not match nrows/ncols and the spacing");
  }
  std::vector<double> lats(nrows), lons(ncols);
  for (std::size_t i = 0; i < nrows; ++i) {
    // A single row would divide 0 by 0, so it takes the first position directly.
    lats[i] = nrows == 1 ? first_lat : first_lat + (last_lat - first_lat) * static_cast<double>(i) / static_cast<double>(nrows - 1);
  }
  for (std::size_t j = 0; j < ncols; ++j) {
    lons[j] = ncols == 1 ? first_lon : first_lon + (last_lon - first_lon) * static_cast<double>(j) / static_cast<double>(ncols - 1);
  }
  std::vector<double> grid(nrows * ncols, kNaN);
  // Counts values across line ends; the position in the grid follows from k alone, so the text may
  // wrap its rows anywhere.
  std::size_t k = 0;
  while (lines.next(line)) {
    std::size_t p = 0;
    while (p < line.size()) {
      while (p < line.size() && std::isspace(static_cast<unsigned char>(line[p]))) ++p;
      std::size_t q = p;
      while (q < line.size() && !std::isspace(static_cast<unsigned char>(line[q]))) ++q;
      // Nothing but blanks was left on the line.
      if (q == p) break;
      const auto v = number(line.substr(p, q - p));
      if (!v) throw Error(fmt::format("{}: line {}: bad value '{}'", label, lines.line_no, line.substr(p, q - p)));
      if (k >= grid.size()) throw Error(fmt::format("{}: line {}: more values than nrows x ncols", label, lines.line_no));
      // Rows run from north to south; the model's rows ascend.
      const std::size_t row = nrows - 1 - k / ncols, col = k % ncols;
      // With 3 rows of 4 values, the sixth value (k = 5) goes to row 3 - 1 - 1 = 1, column 1. The
      // exact comparison with nodata works because both numbers went through the same conversion.
      grid[row * ncols + col] = (nodata && *v == *nodata) ? kNaN : *v;
      ++k;
      p = q;
    }
  }
  // Too many values were refused in the loop, so this catches a text that ends early.
  if (k != grid.size()) throw Error(fmt::format("{}: {} values where nrows x ncols = {}", label, k, grid.size()));
  return GeoidModel(std::move(lats), std::move(lons), std::move(grid), std::move(name));
}

// Builds a grid from "lat lon N" lines given in any order. A first pass collects the nodes, their
// distinct coordinates become the axes, and a last pass puts the values in place. Grid positions
// that no line names stay NaN.
GeoidModel parse_points(std::string_view text, std::string name, const std::string& label) {
  struct Node {
    double lat, lon, n;
  };
  std::vector<Node> nodes;
  TextLines lines{text};
  std::string_view line;
  while (lines.next(line)) {
    const std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    double v[3];
    int n = 0;
    std::size_t p = 0;
    while (p < t.size()) {
      while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == ',' || t[p] == ';')) ++p;
      std::size_t q = p;
      while (q < t.size() && !(t[q] == ' ' || t[q] == '\t' || t[q] == ',' || t[q] == ';')) ++q;
      if (q == p) break;
      const auto x = number(t.substr(p, q - p));
      // The count is tested before the store, so a fourth value throws and does not run past v.
      if (!x || n >= 3) {
        throw Error(fmt::format("{}: line {}: expected 'lat lon N'", label, lines.line_no));
      }
      v[n++] = *x;
      p = q;
    }
    // N may be NaN, which marks a node without data, but the coordinates must be finite because
    // they are turned into integer keys.
    if (n != 3 || !std::isfinite(v[0]) || !std::isfinite(v[1])) {
      throw Error(fmt::format("{}: line {}: expected 'lat lon N'", label, lines.line_no));
    }
    nodes.push_back({v[0], v[1], v[2]});
  }
  if (nodes.empty()) throw Error(label + ": no grid nodes");
  // Axis values that differ by less than 1e-9 degrees (text rounding) are the same node line.
  auto key = [](double deg) { return std::llround(deg * 1e9); };
  // As integers the coordinates compare exactly: 34.5 becomes 34500000000 however it was written,
  // so sorting, removing duplicates and searching agree with each other.
  std::vector<long long> lat_keys, lon_keys;
  for (const Node& nd : nodes) {
    lat_keys.push_back(key(nd.lat));
    lon_keys.push_back(key(nd.lon));
  }
  auto unique_sorted = [](std::vector<long long>& v) {
    // unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  unique_sorted(lat_keys);
  unique_sorted(lon_keys);
  const double cells = static_cast<double>(lat_keys.size()) * static_cast<double>(lon_keys.size());
  // Scattered points have nearly as many distinct latitudes and longitudes as there are points:
  // 10000 of them would span 10^8 cells, far above 64 * 10000 + 1024 = 641024. A full 100 x 100
  // grid has 10000 cells for its 10000 nodes. The constant leaves room for small, sparse inputs.
  if (cells > 64.0 * static_cast<double>(nodes.size()) + 1024.0 || cells > 1.0e8) {
    throw Error(label + ": the points do not lie on a regular grid");
  }
  std::vector<double> lats, lons;
  // The axes are rebuilt from the keys, so nodes whose texts differ slightly share one axis value.
  for (long long k : lat_keys) lats.push_back(static_cast<double>(k) * 1e-9);
  for (long long k : lon_keys) lons.push_back(static_cast<double>(k) * 1e-9);
  std::vector<double> grid(lats.size() * lons.size(), kNaN);
  // A separate record is needed because NaN in the grid could mean either a gap or a node given as
  // NaN.
  std::vector<bool> seen(grid.size(), false);
  for (const Node& nd : nodes) {
    // The key is certain to be in the list, as the list was made from these same nodes, so
    // lower_bound finds its exact index.
    const auto i = static_cast<std::size_t>(std::lower_bound(lat_keys.begin(), lat_keys.end(), key(nd.lat)) - lat_keys.begin());
    const auto j = static_cast<std::size_t>(std::lower_bound(lon_keys.begin(), lon_keys.end(), key(nd.lon)) - lon_keys.begin());
    const std::size_t at = i * lons.size() + j;
    if (seen[at]) throw Error(fmt::format("{}: node {} {} given twice", label, nd.lat, nd.lon));
    seen[at] = true;
    grid[at] = nd.n;
  }
  return GeoidModel(std::move(lats), std::move(lons), std::move(grid), std::move(name));
}

}  // namespace

// Takes ownership of the arrays and sets the rules undulation relies on: one value per pair of
// axis positions, and axes that are finite and do not descend. Equal neighbours and empty axes are
// allowed, and undulation deals with both. Grid values are not checked, since NaN among them is
// legitimate.
GeoidModel::GeoidModel(std::vector<double> lats, std::vector<double> lons, std::vector<double> grid,
                       std::string name)
    : lats_(std::move(lats)), lons_(std::move(lons)), grid_(std::move(grid)), name_(std::move(name)) {
  if (grid_.size() != lats_.size() * lons_.size()) throw Error("grid shape does not match axis lengths");
  for (const auto* axis : {&lats_, &lons_}) {
    for (std::size_t k = 0; k < axis->size(); ++k) {
      if (!std::isfinite((*axis)[k]) || (k > 0 && (*axis)[k] < (*axis)[k - 1])) {
        throw Error("grid axes must be finite and ascending");
      }
    }
  }
}

// Interpolates between the four nodes around the point. The result is empty outside the grid, for
// an empty model and where a corner has no data; nothing is extrapolated.
std::optional<double> GeoidModel::undulation(double lat_deg, double lon_deg) const {
  if (lats_.empty() || lons_.empty()) return std::nullopt;
  // Bounds are inclusive; the negated form also turns NaN coordinates away.
  if (!(lat_deg >= lats_.front() && lat_deg <= lats_.back() && lon_deg >= lons_.front() &&
        lon_deg <= lons_.back())) {
    return std::nullopt;
  }
  // Cell index: first axis value not below the point, minus one, clamped so that the last row
  // and column are reached from the cell below them. A one-row axis uses its row on both sides.
  auto cell = [](const std::vector<double>& axis, double v, double& t) -> std::pair<std::size_t, std::size_t> {
    if (axis.size() == 1) {
      t = 0.0;
      return {0, 0};
    }
    const auto lb = static_cast<std::ptrdiff_t>(std::lower_bound(axis.begin(), axis.end(), v) - axis.begin());
    // On the axis 10, 11, 12 the value 11 gives lb = 1, cell 0 and t = 1; the value 10 gives lb =
    // 0, and the clamp raises -1 to 0 with t = 0. The signed type is needed for that -1.
    const auto i = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(lb - 1, 0, static_cast<std::ptrdiff_t>(axis.size()) - 2));
    const double span = axis[i + 1] - axis[i];
    // The constructor lets equal axis values through, and this avoids dividing by their zero
    // distance.
    t = span != 0.0 ? (v - axis[i]) / span : 0.0;
    return {i, i + 1};
  };
  double ty = 0.0, tx = 0.0;
  const auto [i0, i1] = cell(lats_, lat_deg, ty);
  const auto [j0, j1] = cell(lons_, lon_deg, tx);
  // The four weights add up to 1: with ty = 0.25 and tx = 0.5 they are 0.375 and 0.375 on the
  // lower row, 0.125 and 0.125 on the upper one.
  const double n = at(i0, j0) * (1 - tx) * (1 - ty) + at(i0, j1) * tx * (1 - ty) + at(i1, j0) * (1 - tx) * ty +
                   at(i1, j1) * tx * ty;
  // A corner without data (NaN) makes the sum NaN even with weight 0: the cell is not trusted.
  if (!std::isfinite(n)) return std::nullopt;
  return n;
}

// Subtracts the undulation: 60 m above the ellipsoid with an undulation of 25 m gives 35 m. Where
// there is none the result is empty, so an ellipsoidal height is never passed off as an
// orthometric one.
std::optional<double> GeoidModel::orthometric(double lat_deg, double lon_deg, double h_ellipsoidal) const {
  const auto n = undulation(lat_deg, lon_deg);
  if (!n) return std::nullopt;
  return h_ellipsoidal - *n;
}

GeoidModel GeoidModel::load(const fs::path& path) {
  int code = 0;
  const std::string where = utf8(path);
  // ZIP_CHECKCONS makes libzip run extra consistency checks on the archive when opening it, so a
  // damaged one can fail here.
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(where.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!za) throw Error("cannot read geoid grid '" + where + "': " + zip_error_text(code));
  return model_from_zip(za.get(), where);
}

GeoidModel GeoidModel::load_bytes(std::string_view bytes, std::string_view label) {
  const std::string where(label);
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller, and libzip reads from it without a copy. It has to
  // live only until this function returns.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    const std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw Error("cannot read geoid grid '" + where + "': " + text);
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!za) {
    // An open that fails does not take over the source, so it is freed here; after a successful
    // open the archive owns it.
    zip_source_free(src);
    const std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw Error("cannot read geoid grid '" + where + "': " + text);
  }
  zip_error_fini(&err);
  return model_from_zip(za.get(), where);
}

// Writes the axes and grid as 8-byte floats and the name as UTF-32 text, the layout model_from_zip
// expects.
void GeoidModel::save(const fs::path& path) const {
  const std::string where = utf8(path);
  int code = 0;
  // With ZIP_EXCL an existing file makes the open fail, so a grid already on disk is not
  // overwritten.
  zip_t* za = zip_open(where.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (!za) throw Error("cannot write geoid grid '" + where + "': " + zip_error_text(code));
  auto name32 = utf8_to_utf32(name_);
  if (name32.empty()) name32.push_back(0);  // '<U1' holding NUL is the empty text
  // The buffers must live until zip_close has written them.
  const std::vector<std::pair<const char*, std::string>> members = {
      {"lats.npy", npy_bytes("<f8", {lats_.size()}, lats_.data(), lats_.size() * 8)},
      {"lons.npy", npy_bytes("<f8", {lons_.size()}, lons_.data(), lons_.size() * 8)},
      {"grid.npy", npy_bytes("<f8", {lats_.size(), lons_.size()}, grid_.data(), grid_.size() * 8)},
      {"name.npy", npy_bytes(fmt::format("<U{}", name32.size()), {}, name32.data(), name32.size() * 4)},
  };
  for (const auto& [member, bytes] : members) {
    // The 0 tells libzip not to free the buffer, which stays the property of members.
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    const zip_int64_t idx = src ? zip_file_add(za, member, src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      // Only a successful add hands the source over to the archive, so after a failure it must be
      // freed here.
      if (src) zip_source_free(src);
      const std::string text = zip_strerror(za);
      zip_discard(za);
      throw Error("cannot write geoid grid '" + where + "': " + text);
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }
  // The file is written at this point. Success also frees the handle, but after a failure it is
  // still open and has to be discarded, once its error text has been copied.
  if (zip_close(za) != 0) {
    const std::string text = zip_strerror(za);
    zip_discard(za);
    throw Error("cannot write geoid grid '" + where + "': " + text);
  }
}

// The lock is held during the load, so simultaneous first calls read the grid once and share it. A
// failure is not remembered: the next call looks for the file again.
std::shared_ptr<const GeoidModel> load_bundled_geoid() {
  static std::mutex mutex;
  static std::shared_ptr<const GeoidModel> cached;
  std::lock_guard lock(mutex);
  if (cached) return cached;
  const fs::path path = find_data_file(BUNDLED_GEOID_FILE);
  std::error_code ec;
  // The path is empty when there is no candidate folder; otherwise it may name a file that does
  // not exist, which the warning then reports.
  if (path.empty() || !fs::exists(path, ec)) {
    logger("core.geoid")->warn("bundled TG20 grid missing at {}", utf8(path));
    return nullptr;
  }
  try {
    // The cache is set only once the load has succeeded, so an exception leaves it null.
    cached = std::make_shared<const GeoidModel>(GeoidModel::load(path));
  } catch (const std::exception& e) {
    logger("core.geoid")->warn("bundled TG20 grid unusable: {}", e.what());
    return nullptr;
  }
  return cached;
}

// Chooses the format by scanning the whole text for the marker line; a text without one is read as
// a list of points.
GeoidModel parse_geoid_text(std::string_view text, std::string name, std::string_view label) {
  const std::string where(label);
  // The header form announces itself with its end marker.
  TextLines lines{text};
  std::string_view line;
  while (lines.next(line)) {
    // The parser gets the full text because it reads the header itself with its own cursor. name
    // is moved only on this returning path, so it is still intact for parse_points.
    if (lower(trim(line).substr(0, 11)) == "end_of_head") return parse_isg(text, std::move(name), where);
  }
  return parse_points(text, std::move(name), where);
}

}  // namespace trv
