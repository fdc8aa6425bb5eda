// Buffered forward line reader over a byte source (a file, compressed or not, or an in-memory
// buffer), the input layer of the RINEX readers. One large read buffer, no allocation per
// line, constant memory whatever the file size.
//
// Lines end at "\n", "\r\n" or a lone "\r" (files from old tools and hand edits mix them). The
// returned view excludes the line end and stays valid until the next call to next() or seek().
// A line longer than `kMaxLine` bytes comes out in pieces of `kMaxLine` bytes, so a file
// without any line end (a zero-filled tail) can neither make memory grow nor make one call
// read without bound.
//
// Offsets count bytes of the decoded text. Over a compressed source, seek() to an earlier
// offset outside the buffer starts the decoding again from the beginning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/input_warning.h"
#include "rinex/byte_source.h"

namespace trv {

class LineReader {
 public:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;    // bytes per read (1 MiB)
  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;  // longest kept line (bytes)

  // Opens a file for reading, decoding compression and compact RINEX (see byte_source.h);
  // throws trv::Error naming the file when it cannot be opened or is not a regular file.
  static LineReader open_file(const std::filesystem::path& path);
  // Reads from a byte source; `name` labels messages.
  static LineReader from_source(std::unique_ptr<ByteSource> source, std::string name);
  // Reads from `data`, held by the reader.
  static LineReader from_memory(std::string data);

  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  ~LineReader();

  // The next line without its line end, or none at end of input.
  std::optional<std::string_view> next() {
    {
      const char* b = buf_.data() + pos_;
      const char* e = buf_.data() + len_;
      const auto n = static_cast<std::size_t>(e - b);
      const char* nl = static_cast<const char*>(std::memchr(b, '\n', n));
      if (nl != nullptr) {
        // The common case: a "\n" or "\r\n" terminated line inside the buffer with no other
        // '\r' in it.
        const char* cr = static_cast<const char*>(std::memchr(b, '\r', static_cast<std::size_t>(nl - b)));
        if ((cr == nullptr || cr + 1 == nl) && static_cast<std::size_t>(nl - b) <= kMaxLine) {
          line_start_ = base_ + pos_;
          pos_ = static_cast<std::size_t>(nl + 1 - buf_.data());
          return std::string_view(b, static_cast<std::size_t>((cr != nullptr ? cr : nl) - b));
        }
      }
    }
    return next_slow();
  }

  // Byte offset of the start of the line last returned by next().
  std::uint64_t line_start() const { return line_start_; }
  // Byte offset of the next line next() will return.
  std::uint64_t tell() const { return base_ + pos_; }
  // Continues reading at a byte offset (normally one obtained from tell() or line_start()).
  void seek(std::uint64_t offset);

  // Total bytes in the input when known (plain file size or buffer size), else 0.
  std::uint64_t size() const { return size_; }
  const std::string& name() const { return name_; }
  // Problems the byte source met in the current pass (damaged compressed data and the like).
  std::vector<InputWarning> warnings() const;
  // The decoding layers ("gzip, compact RINEX"), empty for plain text.
  std::string layers() const;

 private:
  LineReader() = default;
  std::optional<std::string_view> next_slow();
  // Moves the unread tail to the front and reads more; false when nothing more came in.
  bool refill();

  std::unique_ptr<ByteSource> src_;  // null for memory input
  std::string name_;
  std::string buf_;          // file: the read buffer; memory: the whole input
  std::size_t pos_ = 0;       // next unread byte in buf_
  std::size_t len_ = 0;       // valid bytes in buf_
  std::uint64_t base_ = 0;    // input offset of buf_[0]
  std::uint64_t line_start_ = 0;
  std::uint64_t size_ = 0;
  bool eof_ = false;          // nothing more to read beyond buf_[len_)
  std::size_t next_read_ = std::size_t{1} << 16;  // size of the next read; grows to the buffer
};

}  // namespace trv
