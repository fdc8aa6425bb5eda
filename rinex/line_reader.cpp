/*
 * Cuts input into lines that are views into one buffer, where pos_ to len_ is unread and base_ +
 * pos_ is the input offset of the next byte. The inline next() takes plain lines; next_slow()
 * settles mixed line ends, long lines and the buffer's end, calling refill() until it can decide.
 * Memory input has no source: the whole text is the buffer and eof_ is set from the start.
 */
#include "rinex/line_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/error.h"

namespace trv {

LineReader LineReader::open_file(const std::filesystem::path& path) {
  return from_source(open_input(path), path.string());
}

LineReader LineReader::from_source(std::unique_ptr<ByteSource> source, std::string name) {
  LineReader r;
  r.name_ = std::move(name);
  r.src_ = std::move(source);
  r.size_ = r.src_->size();
  // next_slow() refills with at most kMaxLine + 1 unread bytes, so about kChunk bytes are still
  // free once they move to the front.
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

std::vector<InputWarning> LineReader::warnings() const {
  std::vector<InputWarning> out;
  if (src_) src_->append_warnings(out);
  return out;
}

std::string LineReader::layers() const { return src_ ? src_->layers() : std::string(); }

bool LineReader::refill() {
  if (!src_) {
    eof_ = true;
    return false;
  }
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    // base_ grows by what pos_ loses, so tell() gives the same offset before and after the move.
    base_ += pos_;
    len_ -= pos_;
    pos_ = 0;
  }
  // Small first reads keep a header-only look at a large file cheap; later reads use the
  // whole buffer.
  const std::size_t space = std::min(buf_.size() - len_, next_read_);
  next_read_ = std::min(next_read_ * 2, buf_.size());
  if (space == 0) return false;
  const std::size_t got = src_->read(buf_.data() + len_, space);
  len_ += got;
  // Only a read of zero bytes means the end; a short read does not.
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
    // Only the first kMaxLine bytes matter: a longer line comes out in pieces.
    const std::size_t look = std::min(avail, kMaxLine + 1);
    const char* nl = static_cast<const char*>(std::memchr(b, '\n', look));
    const char* scan_end = nl != nullptr ? nl : b + look;
    // Searching only up to the '\n' lets the earliest line end win: "a\rb\n" gives "a", then "b".
    const char* cr = static_cast<const char*>(std::memchr(b, '\r', static_cast<std::size_t>(scan_end - b)));
    if (cr != nullptr) {
      if (cr + 1 < e || eof_) {
        line_start_ = base_ + pos_;
        pos_ = static_cast<std::size_t>(cr + 1 - buf_.data());
        if (cr + 1 < e && cr[1] == '\n') ++pos_;
        return std::string_view(b, static_cast<std::size_t>(cr - b));
      }
      // A '\r' as the last byte read: what follows decides between "\r" and "\r\n".
    } else if (nl != nullptr) {
      line_start_ = base_ + pos_;
      pos_ = static_cast<std::size_t>(nl + 1 - buf_.data());
      return std::string_view(b, static_cast<std::size_t>(nl - b));
    } else if (avail >= kMaxLine) {
      // Over-long line: its next kMaxLine bytes are one piece.
      line_start_ = base_ + pos_;
      pos_ += kMaxLine;
      return std::string_view(b, kMaxLine);
    } else if (eof_) {
      if (avail == 0) return std::nullopt;
      line_start_ = base_ + pos_;
      pos_ = len_;
      return std::string_view(b, avail);
    }
    // Refilling moves the bytes, so the loop takes b and e afresh; at the end it runs once more to
    // hand out an unterminated tail.
    if (!refill()) eof_ = true;
  }
}

void LineReader::seek(std::uint64_t offset) {
  if (!src_) {
    pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset, len_));
    return;
  }
  // Consumed bytes still in the buffer count too: with base_ 1000 and len_ 500, offset 1200 just
  // sets pos_ to 200.
  if (offset >= base_ && offset <= base_ + len_) {
    pos_ = static_cast<std::size_t>(offset - base_);
    return;
  }
  if (src_->seek(offset)) {
    base_ = offset;
    pos_ = 0;
    len_ = 0;
    eof_ = false;
    return;
  }
  // A stream (decompression): start again when the offset lies behind, then read forward.
  if (offset < base_) {
    base_ = 0;
    pos_ = 0;
    len_ = 0;
    eof_ = !src_->rewind();
    next_read_ = std::size_t{1} << 16;
  }
  while (!eof_ && base_ + len_ < offset) {
    // Marking the whole buffer as read makes refill() drop it and advance base_ to its old end,
    // which is still below offset, so the subtraction after the loop cannot wrap.
    pos_ = len_;
    if (!refill()) eof_ = true;
  }
  pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset - base_, len_));
}

}  // namespace trv
