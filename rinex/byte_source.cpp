/*
 * Supplies input as a forward stream of plain bytes, whatever it is packed in. Sources stack: a
 * file or memory source sits at the bottom, decoders own the source they pull from, and reading
 * the outermost one draws data up through the rest. The opening functions look at the leading
 * bytes, rewind, and add a decoder for what they recognise, so a source has to be rewindable to be
 * opened. Damage met while decoding is recorded as a warning and ends the data, so what was
 * decoded before it stays usable. The remaining functions classify unreadable bytes, word the
 * damage warnings and handle compression suffixes.
 */
#include "rinex/byte_source.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "rinex/crinex.h"
#include "rinex/lzw.h"

namespace trv {
namespace fs = std::filesystem;

namespace {

std::string utf8_name(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

class FileSource final : public ByteSource {
 public:
  explicit FileSource(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // Tested before opening, because opening a pipe can block until a writer appears. A missing
    // path or a failed status query passes through here and is reported by the open below.
    if (!ec && fs::exists(st) && !fs::is_regular_file(st)) {
      throw Error("input.not_regular_file", {{"file", utf8_name(path)}},
                  fmt::format("{}: not a regular file (a pipe, device or folder cannot be read as a file)",
                              path.string()));
    }
    // Unbuffered stream: the line reader's buffer is the only copy.
    in_.rdbuf()->pubsetbuf(nullptr, 0);
    in_.open(path, std::ios::in | std::ios::binary);
    if (!in_.is_open()) throw Error(fmt::format("{}: cannot open file", path.string()));
    const auto sz = fs::file_size(path, ec);
    // A failed size query is not an error: the size is then reported as 0 while reading still
    // works.
    size_ = ec ? 0 : static_cast<std::uint64_t>(sz);
  }
  std::size_t read(char* buf, std::size_t n) override {
    if (n == 0 || !in_) return 0;
    in_.read(buf, static_cast<std::streamsize>(n));
    // A short last read sets the stream's fail state but still delivers gcount() bytes; the next
    // call then sees the failed stream and returns 0.
    return static_cast<std::size_t>(std::max<std::streamsize>(0, in_.gcount()));
  }
  bool rewind() override { return seek(0); }
  bool seek(std::uint64_t offset) override {
    // After reading to the end the fail state is set, and seekg would do nothing until it is
    // cleared.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in_);
  }
  std::uint64_t size() const override { return size_; }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  std::size_t read(char* buf, std::size_t n) override {
    // Cannot underflow, since pos_ never exceeds the data size: read advances by at most what is
    // left and seek clamps.
    const std::size_t k = std::min(n, data_.size() - pos_);
    if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  bool rewind() override { return seek(0); }
  bool seek(std::uint64_t offset) override {
    // An offset past the end lands on the end: with 10 bytes held, seek(50) gives position 10 and
    // the next read returns 0.
    pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset, data_.size()));
    return true;
  }
  std::uint64_t size() const override { return data_.size(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// gzip members one after another (as `cat a.gz b.gz` makes them) are one file; anything else
// after a member ends the data: zero padding quietly, other bytes with a warning.
class GzipSource final : public ByteSource {
 public:
  GzipSource(std::unique_ptr<ByteSource> inner, std::string name) : in_(std::move(inner)), name_(std::move(name)) {
    std::memset(&zs_, 0, sizeof zs_);
    // 15 + 32: gzip or zlib wrapper, recognised by its header.
    if (inflateInit2(&zs_, 15 + 32) != Z_OK) throw Error(fmt::format("{}: cannot start gzip decompression", name_));
    ibuf_.resize(kInput);
  }
  ~GzipSource() override { inflateEnd(&zs_); }
  // zlib's internal state points back to its z_stream, and next_in points into ibuf_, so a copied
  // object would share or lose both.
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // Returns as soon as some output exists, so short counts are normal. It keeps looping while
  // nothing has come out, for instance inside a member's header, because callers such as peek take
  // 0 as the end of the data.
  std::size_t read(char* buf, std::size_t n) override {
    if (done_ || n == 0) return 0;
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    // zlib counts in uInt, which may be narrower than size_t, so one call is capped at 1 GiB.
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    const uInt want = zs_.avail_out;
    while (zs_.avail_out == want && !done_) {
      if (member_end_) {
        next_member();
        continue;
      }
      if (zs_.avail_in == 0 && !fill()) {
        // The input ended inside a member: an interrupted download.
        damaged("the compressed data ends early");
        break;
      }
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // What follows the member is examined only when more output is needed. Bytes decoded by
        // this same call are returned first, so a warning about trailing data appears only if the
        // caller reads on to the end.
        member_end_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        damaged(zs_.msg != nullptr ? zs_.msg : "damaged compressed data");
      }
    }
    const std::size_t got = want - zs_.avail_out;
    out_total_ += got;
    return got;
  }
  bool rewind() override {
    if (!in_->rewind()) return false;
    inflateReset(&zs_);
    // Buffered input belongs to the old position and has to be dropped, or it would be decoded
    // ahead of the restarted data.
    zs_.avail_in = 0;
    in_total_ = 0;
    out_total_ = 0;
    done_ = member_end_ = false;
    // A second pass meets the same damage and records it again, so keeping the old warnings would
    // duplicate them.
    clear_warnings();
    return true;
  }
  std::string layers() const override {
    // Names the outermost decoder first: a gzip file inside a zip archive gives "gzip, zip".
    const std::string inner = in_->layers();
    return inner.empty() ? "gzip" : "gzip, " + inner;
  }
  void append_warnings(std::vector<InputWarning>& out) const override {
    in_->append_warnings(out);
    ByteSource::append_warnings(out);
  }

 private:
  static constexpr std::size_t kInput = std::size_t{1} << 16;

  // Unread bytes move to the front of the buffer and new input is added behind them. Returns false
  // when the inner source gave nothing. Callers must leave room in the buffer, since a full one
  // would request 0 bytes and look like the end.
  bool fill() {
    // Keeps unread input (at most a few bytes when a member's end is being looked at).
    if (zs_.avail_in > 0 && zs_.next_in != ibuf_.data()) std::memmove(ibuf_.data(), zs_.next_in, zs_.avail_in);
    const std::size_t got = in_->read(reinterpret_cast<char*>(ibuf_.data()) + zs_.avail_in, kInput - zs_.avail_in);
    zs_.next_in = ibuf_.data();
    zs_.avail_in += static_cast<uInt>(got);
    in_total_ += got;
    return got > 0;
  }
  // Position of the next undecoded byte in the inner source: with 65536 bytes fetched and 100
  // still unread it is 65436. Under nested wrappers this counts bytes of the inner layer's output,
  // not of the file on disk.
  std::uint64_t in_offset() const { return in_total_ - zs_.avail_in; }

  void next_member() {
    // The two signature bytes may straddle a buffer boundary, so input is gathered until both are
    // present or the source ends.
    while (zs_.avail_in < 2 && fill()) {
    }
    if (zs_.avail_in >= 2 && zs_.next_in[0] == 0x1f && zs_.next_in[1] == 0x8b) {
      inflateReset(&zs_);
      member_end_ = false;
      return;
    }
    // Trailing bytes: zeros (block padding of tape and some web servers) end quietly.
    bool zeros = true;
    std::uint64_t extra = 0;
    // Taken before the loop below consumes the input, so the warning points at the first trailing
    // byte.
    const std::uint64_t at = in_offset();
    while (zs_.avail_in > 0) {
      for (uInt i = 0; i < zs_.avail_in && zeros; ++i) zeros = zs_.next_in[i] == 0;
      extra += zs_.avail_in;
      zs_.avail_in = 0;
      // The scan stops at the first chunk with a non-zero byte, or once more than 1 MiB of zeros
      // has been seen. The result of fill() needs no check, because an empty buffer ends the loop.
      if (!zeros || extra > (std::uint64_t{1} << 20)) break;
      fill();
    }
    if (!zeros) {
      warn({"input.trailing_garbage",
            {{"file", name_}, {"offset", std::to_string(at)}},
            fmt::format("{}: bytes after the end of the gzip data (from byte {}) were passed over", name_, at)});
    }
    done_ = true;
  }

  void damaged(std::string_view reason) {
    const std::uint64_t at = in_offset();
    warn({"input.compressed_damaged",
          {{"file", name_}, {"offset", std::to_string(at)}, {"decoded", std::to_string(out_total_)}},
          fmt::format("{}: gzip data damaged at byte {} ({}); the {} bytes decoded before it are used", name_, at,
                      reason, out_total_)});
    // Makes later reads return 0, so the damage is recorded once per pass.
    done_ = true;
  }

  std::unique_ptr<ByteSource> in_;
  std::string name_;
  z_stream zs_;
  std::vector<Bytef> ibuf_;
  std::uint64_t in_total_ = 0;   // compressed bytes read from `in_`
  std::uint64_t out_total_ = 0;  // bytes handed out
  bool member_end_ = false;
  bool done_ = false;
};

struct ZipArchiveCloser {
  // Discarding releases the archive without trying to write any changes back.
  void operator()(zip_t* z) const { zip_discard(z); }
};

class ZipSource final : public ByteSource {
 public:
  explicit ZipSource(const fs::path& path) : name_(path.filename().string()) {
    int code = 0;
    za_.reset(zip_open(utf8_name(path).c_str(), ZIP_RDONLY, &code));
    if (!za_) {
      zip_error_t err;
      zip_error_init_with_code(&err, code);
      const std::string text = zip_error_strerror(&err);
      zip_error_fini(&err);
      throw Error(fmt::format("{}: cannot read zip archive: {}", path.string(), text));
    }
    const zip_int64_t n = zip_get_num_entries(za_.get(), 0);
    std::size_t files = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* entry = zip_get_name(za_.get(), static_cast<zip_uint64_t>(i), 0);
      if (entry == nullptr) continue;
      const std::string_view e(entry);
      // Folders and the resource forks a Mac adds to archives hold no data of ours.
      if (e.empty() || e.back() == '/' || e.rfind("__MACOSX/", 0) == 0) continue;
      // The first usable entry in archive order is the one read; the rest are only counted.
      if (files++ == 0) {
        index_ = static_cast<zip_uint64_t>(i);
        entry_ = std::string(e);
      }
    }
    if (files == 0) throw Error(fmt::format("{}: the zip archive holds no file", path.string()));
    if (files > 1) {
      // Held apart from the ordinary warnings because rewind clears those, and unwrap rewinds
      // every source it peeks at. Kept in the list, this one would be gone before the caller saw
      // it.
      many_ = {"input.zip_many",
               {{"file", name_}, {"count", std::to_string(files)}, {"entry", entry_}},
               fmt::format("{}: the archive holds {} files; only {} is read", name_, files, entry_)};
    }
    open_entry();
  }
  ~ZipSource() override {
    // The entry is closed here, before the member destructor of za_ discards the archive it
    // belongs to.
    if (zf_ != nullptr) zip_fclose(zf_);
  }
  ZipSource(const ZipSource&) = delete;
  ZipSource& operator=(const ZipSource&) = delete;

  std::size_t read(char* buf, std::size_t n) override {
    if (zf_ == nullptr || done_ || n == 0) return 0;
    const zip_int64_t got = zip_fread(zf_, buf, n);
    if (got < 0) {
      warn({"input.compressed_damaged",
            {{"file", name_}, {"offset", std::to_string(out_total_)}},
            fmt::format("{}: {} in the archive is damaged after {} bytes ({}); the part before is used", name_,
                        entry_, out_total_, zip_file_strerror(zf_))});
      done_ = true;
      return 0;
    }
    out_total_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
  bool rewind() override {
    // Must come before open_entry, which may record a new warning that has to survive.
    clear_warnings();
    open_entry();
    return zf_ != nullptr;
  }
  std::string layers() const override { return "zip"; }
  void append_warnings(std::vector<InputWarning>& out) const override {
    if (!many_.key.empty()) out.push_back(many_);
    ByteSource::append_warnings(out);
  }

 private:
  void open_entry() {
    if (zf_ != nullptr) zip_fclose(zf_);
    zf_ = zip_fopen_index(za_.get(), index_, 0);
    out_total_ = 0;
    done_ = false;
    // A failed open does not throw: zf_ stays null, read returns 0 and rewind reports false.
    if (zf_ == nullptr) {
      warn({"input.compressed_damaged",
            {{"file", name_}, {"offset", "0"}},
            fmt::format("{}: {} in the archive cannot be opened ({})", name_, entry_, zip_strerror(za_.get()))});
    }
  }

  std::string name_;
  std::unique_ptr<zip_t, ZipArchiveCloser> za_;
  zip_file_t* zf_ = nullptr;
  zip_uint64_t index_ = 0;
  std::string entry_;
  InputWarning many_;
  std::uint64_t out_total_ = 0;
  bool done_ = false;
};

// The first bytes of a source, which is then set back to its start.
std::string peek(ByteSource& src, std::size_t n) {
  std::string head(n, '\0');
  std::size_t got = 0;
  // Sources may return fewer bytes than asked, so reading repeats until n bytes are held or the
  // data ends; head can therefore be shorter than n.
  while (got < n) {
    const std::size_t k = src.read(head.data() + got, n - got);
    if (k == 0) break;
    got += k;
  }
  head.resize(got);
  // Without a successful rewind the peeked bytes would be missing from what the next decoder
  // reads.
  if (!src.rewind()) throw Error("input source cannot be read again from its start");
  return head;
}

// Peels wrappers and compact RINEX off `src`. `path` is set for files (zip needs it).
std::unique_ptr<ByteSource> unwrap(std::unique_ptr<ByteSource> src, const std::string& name, const fs::path* path) {
  // Enough for a compact RINEX first line (80 characters, possibly after a few blank bytes).
  constexpr std::size_t kHead = 256;
  // At most three wrappers are removed, one per pass, each judged by the output of the layer
  // before. A zip holding a .gz file takes two passes, and the third finds plain data and stops.
  for (int layer = 0; layer < 3; ++layer) {
    const std::string head = peek(*src, 4);
    const std::string_view kind = detail::_wrapper_kind(head);
    if (kind == "gzip") {
      src = gzip_source(std::move(src), name);
    } else if (kind == "compress") {
      src = lzw_source(std::move(src), name);
    } else if (kind == "zip" && layer == 0 && path != nullptr) {
      // The zip source opens the path itself and replaces the file source. Zip is therefore
      // accepted only as the outermost layer of a file; a zip held in memory or inside another
      // wrapper is left undecoded.
      src = zip_source(*path);
    } else {
      break;
    }
  }
  if (detail::_is_crinex_first_line(peek(*src, kHead))) src = crinex_source(std::move(src), name);
  return src;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto la = static_cast<char>((a[i] >= 'A' && a[i] <= 'Z') ? a[i] - 'A' + 'a' : a[i]);
    const auto lb = static_cast<char>((b[i] >= 'A' && b[i] <= 'Z') ? b[i] - 'A' + 'a' : b[i]);
    if (la != lb) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 3> kCompressionSuffixes = {".gz", ".z", ".zip"};

}  // namespace

std::unique_ptr<ByteSource> file_source(const fs::path& path) { return std::make_unique<FileSource>(path); }

std::unique_ptr<ByteSource> memory_source(std::string data) { return std::make_unique<MemorySource>(std::move(data)); }

std::unique_ptr<ByteSource> gzip_source(std::unique_ptr<ByteSource> inner, std::string name) {
  return std::make_unique<GzipSource>(std::move(inner), std::move(name));
}

std::unique_ptr<ByteSource> zip_source(const fs::path& path) { return std::make_unique<ZipSource>(path); }

std::unique_ptr<ByteSource> open_input(const fs::path& path) {
  return unwrap(file_source(path), path.filename().string(), &path);
}

std::unique_ptr<ByteSource> open_input_memory(std::string data, std::string name) {
  return unwrap(memory_source(std::move(data)), name, nullptr);
}

// Expects a line without its terminator, since CR and LF count as binary too. Tab and 0x1A, the
// old DOS end-of-file mark, are allowed, as are bytes from 0x80 up, which occur in accented text.
bool is_binary_line(std::string_view line) {
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\x1a') || u == 0x7f) return true;
  }
  return false;
}

// True for an empty range as well.
bool all_nul(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// The key and the text depend on where the damage lies and, except for UNREAD, on whether it is
// all zeros. UNREAD leaves the switch and uses the final return; its text omits the byte count,
// though the parameters still carry it.
InputWarning damage_warning(Damage where, const std::string& file, std::uint64_t offset, std::uint64_t bytes,
                            bool zeros) {
  std::map<std::string, std::string> params = {
      {"file", file}, {"offset", std::to_string(offset)}, {"bytes", std::to_string(bytes)}};
  switch (where) {
    case Damage::INSIDE:
      return {zeros ? "input.damaged_zeros" : "input.damaged_data", std::move(params),
              fmt::format("{}: {} bytes of {} at byte {} were passed over", file, bytes,
                          zeros ? "zeros" : "unreadable data", offset)};
    case Damage::TAIL:
      if (zeros) {
        return {"input.tail_zeros", std::move(params),
                fmt::format("{}: the file ends in {} bytes of zeros from byte {} on (an interrupted copy?); they were "
                            "passed over and the data before them is used",
                            file, bytes, offset)};
      }
      return {"input.tail_garbage", std::move(params),
              fmt::format("{}: the last {} bytes (from byte {} on) are not RINEX data; they were passed over and the "
                          "data before them is used",
                          file, bytes, offset)};
    case Damage::UNREAD:
      break;
  }
  return {"input.tail_unread", std::move(params),
          fmt::format("{}: from byte {} on the file holds no RINEX data (zeros or unreadable bytes); the rest of the "
                      "file was not read and the data before it is used",
                      file, offset)};
}

bool has_compression_suffix(std::string_view file_name) {
  for (std::string_view s : kCompressionSuffixes) {
    // The strict size test keeps a file named just ".gz" from counting as suffixed, so stripping
    // never yields an empty name.
    if (file_name.size() > s.size() && iequals(file_name.substr(file_name.size() - s.size()), s)) return true;
  }
  return false;
}

// Removes one suffix only, in any letter case: "a.gz.zip" becomes "a.gz", and "a.24o.Z" becomes
// "a.24o".
std::string strip_compression_suffix(std::string_view file_name) {
  for (std::string_view s : kCompressionSuffixes) {
    if (file_name.size() > s.size() && iequals(file_name.substr(file_name.size() - s.size()), s)) {
      return std::string(file_name.substr(0, file_name.size() - s.size()));
    }
  }
  return std::string(file_name);
}

namespace detail {

std::string_view _wrapper_kind(std::string_view head) {
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f) {
    if (static_cast<unsigned char>(head[1]) == 0x8b) return "gzip";
    if (static_cast<unsigned char>(head[1]) == 0x9d) return "compress";
  }
  // The explicit length 4 makes the comparison cover exactly the four signature bytes, which is
  // why unwrap peeks at 4.
  if (head.size() >= 4 && head.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return "zip";
  return {};
}

bool _is_crinex_first_line(std::string_view head) {
  const std::size_t eol = head.find_first_of("\r\n");
  // With no line end in the head, eol is npos and the whole head is searched; a head that starts
  // with a line end gives an empty line and no match.
  const std::string_view line = head.substr(0, eol);
  return line.find("CRINEX VERS") != std::string_view::npos;
}

}  // namespace detail
}  // namespace trv
