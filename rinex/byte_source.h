// Byte sources under the RINEX readers: a plain file, a buffer in memory, or a decoder over
// another source (gzip, Unix compress, a file inside a zip archive, Hatanaka compact RINEX).
// Base-station data from permanent networks mostly arrives compressed; the readers take it as
// it is, streaming, without a decompressed copy on disk or in memory.
//
// `open_input` recognises the layers by their content, not by the file name (a CORS download
// renamed by a browser still reads): gzip "1f 8b", Unix compress "1f 9d", a zip archive
// "PK\3\4", and under those a first line that names "CRINEX VERS". Up to three wrappers are
// peeled ("x.crx.gz" inside a zip).
//
// A damaged compressed stream never throws from `read`: the source ends where the damage
// starts and keeps a warning (file, byte offset); what came before is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/input_warning.h"

namespace trv {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Up to `n` bytes into `buf`; 0 only at the end of the input (or where damage ends it).
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  // Back to the first byte for a new pass; the warnings of the earlier pass are dropped.
  // False when the source cannot start again.
  virtual bool rewind() = 0;
  // Jumps to a byte offset when the source allows random access (plain files). False
  // otherwise: callers then read forward or rewind.
  virtual bool seek(std::uint64_t /*offset*/) { return false; }
  // Total bytes when known before reading (plain files and memory), else 0.
  virtual std::uint64_t size() const { return 0; }
  // What the bytes are, outermost layer first ("gzip", "compact RINEX", ...); empty for plain.
  virtual std::string layers() const { return {}; }
  // Problems met in the current pass, those of wrapped sources first.
  virtual void append_warnings(std::vector<InputWarning>& out) const { out.insert(out.end(), warnings_.begin(), warnings_.end()); }

 protected:
  // Keeps a warning; a flood from one damaged file is capped (the first ones tell the story).
  void warn(InputWarning w) {
    if (warnings_.size() < kMaxWarnings) warnings_.push_back(std::move(w));
  }
  void clear_warnings() { warnings_.clear(); }

 private:
  static constexpr std::size_t kMaxWarnings = 20;
  std::vector<InputWarning> warnings_;
};

// A regular file, read as it is. Throws trv::Error naming the file when it cannot be opened
// or is not a regular file (a FIFO would block the reader forever, a folder has no bytes).
std::unique_ptr<ByteSource> file_source(const std::filesystem::path& path);
// Bytes held in memory.
std::unique_ptr<ByteSource> memory_source(std::string data);
// gzip (all members of a concatenated file) or zlib data from `inner`. `name` labels warnings.
std::unique_ptr<ByteSource> gzip_source(std::unique_ptr<ByteSource> inner, std::string name);
// The one file inside a zip archive (the first file when there are several, with a warning).
// Throws trv::Error naming the archive when it cannot be opened or holds no file.
std::unique_ptr<ByteSource> zip_source(const std::filesystem::path& path);

// The file at `path` with every compression layer and compact RINEX decoded. Throws
// trv::Error when the file cannot be opened, is not a regular file, or a layer cannot start.
std::unique_ptr<ByteSource> open_input(const std::filesystem::path& path);
// The same detection over bytes in memory (no zip layer: libzip needs the archive as a file).
std::unique_ptr<ByteSource> open_input_memory(std::string data, std::string name);

// The name without a compression suffix (".gz", ".Z", ".zip", any case): "x.21o.Z" -> "x.21o",
// "BASE_MO.crx.gz" -> "BASE_MO.crx". Other names come back unchanged.
std::string strip_compression_suffix(std::string_view file_name);
// True when the name ends in a compression suffix.
bool has_compression_suffix(std::string_view file_name);

// Damaged stretches of text input (an interrupted copy leaves zeros or random bytes where the
// file should go on): how the readers and the scanner recognise and report them.
//
// A line holding bytes no text file has: NUL and the other control characters (tab and the
// DOS end-of-file mark aside) and DEL.
bool is_binary_line(std::string_view line);
// True when every byte is NUL.
bool all_nul(std::string_view bytes);
// How much binary junk a reader passes over in one stretch before it gives up on the rest of
// the file: far more than any real damage inside a file, far less than a preallocated or
// sparse tail of gigabytes.
inline constexpr std::uint64_t kMaxJunkRun = std::uint64_t{4} << 20;
enum class Damage {
  INSIDE,     // junk between good records, passed over
  TAIL,       // junk up to the end of the file, passed over
  UNREAD,     // junk too long to pass over: the rest of the file was not read
};
// The warning for `bytes` damaged bytes from byte `offset` of `file`; `zeros` when they are all
// NUL (a preallocated or sparse tail).
InputWarning damage_warning(Damage where, const std::string& file, std::uint64_t offset, std::uint64_t bytes,
                            bool zeros);

namespace detail {
// The bytes' wrapper by its signature: "gzip", "compress", "zip" or empty.
std::string_view _wrapper_kind(std::string_view head);
// True when a first line announces compact RINEX ("1.0 ... CRINEX VERS   / TYPE").
bool _is_crinex_first_line(std::string_view head);
}  // namespace detail

}  // namespace trv
