#include "rinex/line_reader.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"

namespace trv {

LineReader LineReader::open_file(const std::filesystem::path& path) {
  LineReader r;
  r.name_ = path.string();
  r.file_ = std::make_unique<std::ifstream>();
  // Unbuffered stream: the reader's own buffer is the only copy.
  r.file_->rdbuf()->pubsetbuf(nullptr, 0);
  r.file_->open(path, std::ios::in | std::ios::binary);
  if (!r.file_->is_open()) {
    throw Error(fmt::format("{}: cannot open file", path.string()));
  }
  std::error_code ec;
  const auto sz = std::filesystem::file_size(path, ec);
  r.size_ = ec ? 0 : static_cast<std::uint64_t>(sz);
  r.buf_.resize(kChunk + kMaxLine);
  return r;
}

LineReader LineReader::from_memory(std::string data) {
  LineReader r;
  r.name_ = "<memory>";
  r.size_ = data.size();
  r.buf_ = std::move(data);
  r.len_ = r.buf_.size();
  r.eof_ = true;
  return r;
}

LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

bool LineReader::refill() {
  if (!file_) {
    eof_ = true;
    return false;
  }
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    base_ += pos_;
    len_ -= pos_;
    pos_ = 0;
  }
  // Small first reads keep a header-only look at a large file cheap; later reads use the
  // whole buffer.
  const std::size_t space = std::min(buf_.size() - len_, next_read_);
  next_read_ = std::min(next_read_ * 2, buf_.size());
  if (space == 0) return false;
  file_->read(buf_.data() + len_, static_cast<std::streamsize>(space));
  const auto got = static_cast<std::size_t>(std::max<std::streamsize>(0, file_->gcount()));
  len_ += got;
  if (got == 0) {
    eof_ = true;
    return false;
  }
  return true;
}

std::optional<std::string_view> LineReader::next_slow() {
  while (true) {
    const char* b = buf_.data() + pos_;
    const char* e = buf_.data() + len_;
    const auto avail = static_cast<std::size_t>(e - b);
    if (skip_rest_) {
      // Passing over the tail of an over-long line up to its line end.
      const char* p = b;
      while (p < e && *p != '\n' && *p != '\r') ++p;
      if (p < e) {
        if (*p == '\n') {
          pos_ = static_cast<std::size_t>(p + 1 - buf_.data());
          skip_rest_ = false;
        } else if (p + 1 < e) {
          pos_ = static_cast<std::size_t>(p + 1 + (p[1] == '\n' ? 1 : 0) - buf_.data());
          skip_rest_ = false;
        } else if (eof_) {
          pos_ = len_;
          skip_rest_ = false;
        } else {
          pos_ = static_cast<std::size_t>(p - buf_.data());  // keep the '\r' to see what follows
          if (!refill()) eof_ = true;
        }
        continue;
      }
      pos_ = len_;
      if (eof_ || !refill()) {
        eof_ = true;
        skip_rest_ = false;
      }
      continue;
    }
    const char* nl = static_cast<const char*>(std::memchr(b, '\n', avail));
    const char* scan_end = nl != nullptr ? nl : e;
    const char* cr = static_cast<const char*>(std::memchr(b, '\r', static_cast<std::size_t>(scan_end - b)));
    if (cr != nullptr) {
      if (cr + 1 < e || eof_) {
        line_start_ = base_ + pos_;
        pos_ = static_cast<std::size_t>(cr + 1 - buf_.data());
        if (cr + 1 < e && cr[1] == '\n') ++pos_;
        return std::string_view(b, std::min(kMaxLine, static_cast<std::size_t>(cr - b)));
      }
      // A '\r' as the last byte read: what follows decides between "\r" and "\r\n".
    } else if (nl != nullptr) {
      line_start_ = base_ + pos_;
      pos_ = static_cast<std::size_t>(nl + 1 - buf_.data());
      return std::string_view(b, std::min(kMaxLine, static_cast<std::size_t>(nl - b)));
    } else if (eof_) {
      if (avail == 0) return std::nullopt;
      line_start_ = base_ + pos_;
      pos_ = len_;
      return std::string_view(b, std::min(kMaxLine, avail));
    }
    if (avail >= kMaxLine) {
      // Over-long line: keep its first kMaxLine bytes, pass over the rest.
      line_start_ = base_ + pos_;
      pos_ += kMaxLine;
      skip_rest_ = true;
      return std::string_view(b, kMaxLine);
    }
    if (!refill()) eof_ = true;
  }
}

void LineReader::seek(std::uint64_t offset) {
  skip_rest_ = false;
  if (!file_) {
    pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset, len_));
    return;
  }
  if (offset >= base_ && offset <= base_ + len_) {
    pos_ = static_cast<std::size_t>(offset - base_);
    return;
  }
  file_->clear();
  file_->seekg(static_cast<std::streamoff>(offset));
  base_ = offset;
  pos_ = 0;
  len_ = 0;
  eof_ = !file_->good();
}

}  // namespace trv
