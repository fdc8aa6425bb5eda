#include "rinex/lzw.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace trv {
namespace {

constexpr int kInitBits = 9;
constexpr int kMaxBits = 16;
constexpr std::uint32_t kClear = 256;

class LzwSource final : public ByteSource {
 public:
  LzwSource(std::unique_ptr<ByteSource> inner, std::string name) : in_(std::move(inner)), name_(std::move(name)) {
    ibuf_.resize(kInput);
    prefix_.resize(std::size_t{1} << kMaxBits);
    suffix_.resize(std::size_t{1} << kMaxBits);
    stack_.resize(std::size_t{1} << kMaxBits);
    for (std::uint32_t c = 0; c < 256; ++c) suffix_[c] = static_cast<std::uint8_t>(c);
    start();
  }

  std::size_t read(char* buf, std::size_t n) override {
    std::size_t got = 0;
    while (got < n) {
      if (sp_ < stack_end_) {
        // Pending bytes of the last decoded string.
        const std::size_t k = std::min(n - got, stack_end_ - sp_);
        std::memcpy(buf + got, stack_.data() + sp_, k);
        sp_ += k;
        got += k;
        continue;
      }
      if (done_ || !decode_one()) break;
    }
    return got;
  }

  bool rewind() override {
    if (!in_->rewind()) return false;
    clear_warnings();
    start();
    return true;
  }
  std::string layers() const override {
    const std::string inner = in_->layers();
    return inner.empty() ? "compress" : "compress, " + inner;
  }
  void append_warnings(std::vector<InputWarning>& out) const override {
    in_->append_warnings(out);
    ByteSource::append_warnings(out);
  }

 private:
  static constexpr std::size_t kInput = std::size_t{1} << 16;

  void start() {
    ipos_ = ilen_ = 0;
    in_total_ = 0;
    bitbuf_ = 0;
    bitcnt_ = 0;
    sp_ = stack_end_ = stack_.size();
    done_ = false;
    oldcode_ = -1;
    finchar_ = 0;
    codes_in_group_ = 0;
    std::array<int, 3> hdr{};
    for (int& b : hdr) b = next_byte();
    if (hdr[0] != 0x1f || hdr[1] != 0x9d) {
      damaged(0, "not Unix compress data");
      return;
    }
    if (hdr[2] < 0) {
      damaged(2, "the header is cut");
      return;
    }
    maxbits_ = hdr[2] & 0x1f;
    block_mode_ = (hdr[2] & 0x80) != 0;
    // Widths outside 9-16 were never written by any compress; such a byte is damage.
    if (maxbits_ < kInitBits || maxbits_ > kMaxBits) {
      damaged(2, fmt::format("code width {} in the header", maxbits_));
      return;
    }
    maxmaxcode_ = std::uint32_t{1} << maxbits_;
    set_width(kInitBits);
    free_ent_ = block_mode_ ? 257 : 256;
  }

  // The classic tool starts (and restarts after CLEAR) at 9 bits with the 9-bit limit even
  // when 9 is also the largest width, and then widens once more; decoders must do the same.
  void set_width(int bits) {
    bits_ = bits;
    maxcode_ = (bits_ == maxbits_ && bits_ > kInitBits) ? maxmaxcode_ : (std::uint32_t{1} << bits_) - 1;
    codes_in_group_ = 0;
  }

  int next_byte() {
    if (ipos_ == ilen_) {
      ilen_ = in_->read(reinterpret_cast<char*>(ibuf_.data()), ibuf_.size());
      ipos_ = 0;
      if (ilen_ == 0) return -1;
    }
    ++in_total_;
    return ibuf_[ipos_++];
  }

  // The next code of the current width; false at the end of the data (a partial code at the
  // end is padding).
  bool next_code(std::uint32_t& code) {
    while (bitcnt_ < bits_) {
      const int b = next_byte();
      if (b < 0) return false;
      bitbuf_ |= static_cast<std::uint32_t>(b) << bitcnt_;
      bitcnt_ += 8;
    }
    code = bitbuf_ & ((std::uint32_t{1} << bits_) - 1);
    bitbuf_ >>= bits_;
    bitcnt_ -= bits_;
    codes_in_group_ = (codes_in_group_ + 1) & 7;
    return true;
  }

  // Skips the padding up to the end of the current group of eight codes.
  bool skip_group_rest() {
    std::uint32_t pad = 0;
    while (codes_in_group_ != 0) {
      if (!next_code(pad)) return false;
    }
    return true;
  }

  void damaged(std::uint64_t at, const std::string& reason) {
    warn({"input.compressed_damaged",
          {{"file", name_}, {"offset", std::to_string(at)}},
          fmt::format("{}: compress data damaged at byte {} ({}); the part before is used", name_, at, reason)});
    done_ = true;
  }

  // Decodes one code into the stack; false at the end or on damage.
  bool decode_one() {
    while (true) {
      if (free_ent_ > maxcode_) {
        // The table outgrew the width: the rest of the group is padding.
        if (!skip_group_rest()) return finish();
        set_width(bits_ + 1);
      }
      std::uint32_t code = 0;
      if (!next_code(code)) return finish();
      if (oldcode_ < 0) {
        // The first code is a literal byte.
        if (code >= 256) {
          damaged(in_total_, "the first code is not a byte");
          return false;
        }
        oldcode_ = static_cast<std::int32_t>(code);
        finchar_ = static_cast<std::uint8_t>(code);
        sp_ = stack_.size() - 1;
        stack_[sp_] = finchar_;
        stack_end_ = stack_.size();
        return true;
      }
      if (code == kClear && block_mode_) {
        // A fresh table; padding to the end of the group at the old width.
        if (!skip_group_rest()) return finish();
        free_ent_ = 256;
        set_width(kInitBits);
        continue;
      }
      const std::uint32_t incode = code;
      std::size_t sp = stack_.size();
      if (code >= free_ent_) {
        // The string being defined by this very code (KwKwK).
        if (code > free_ent_) {
          damaged(in_total_, fmt::format("code {} beyond the table ({})", code, free_ent_));
          return false;
        }
        stack_[--sp] = finchar_;
        code = static_cast<std::uint32_t>(oldcode_);
      }
      // A prefix is always an earlier entry, so this chain ends; the bound guards the stack
      // against a table corrupted beyond that.
      while (code >= 256) {
        if (sp <= 1) {
          damaged(in_total_, "string longer than the table");
          return false;
        }
        stack_[--sp] = suffix_[code];
        code = prefix_[code];
      }
      finchar_ = suffix_[code];
      stack_[--sp] = finchar_;
      sp_ = sp;
      stack_end_ = stack_.size();
      if (free_ent_ < maxmaxcode_) {
        prefix_[free_ent_] = static_cast<std::uint16_t>(oldcode_);
        suffix_[free_ent_] = finchar_;
        ++free_ent_;
      }
      oldcode_ = static_cast<std::int32_t>(incode);
      return true;
    }
  }

  bool finish() {
    done_ = true;
    return false;
  }

  std::unique_ptr<ByteSource> in_;
  std::string name_;
  std::vector<std::uint8_t> ibuf_;
  std::size_t ipos_ = 0, ilen_ = 0;
  std::uint64_t in_total_ = 0;
  std::uint32_t bitbuf_ = 0;
  int bitcnt_ = 0;
  int maxbits_ = kMaxBits;
  int bits_ = kInitBits;
  bool block_mode_ = true;
  std::uint32_t maxcode_ = 0, maxmaxcode_ = 0, free_ent_ = 0;
  std::int32_t oldcode_ = -1;
  std::uint8_t finchar_ = 0;
  unsigned codes_in_group_ = 0;
  std::vector<std::uint16_t> prefix_;
  std::vector<std::uint8_t> suffix_;
  std::vector<std::uint8_t> stack_;  // decoded string, filled from the end
  std::size_t sp_ = 0, stack_end_ = 0;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<ByteSource> lzw_source(std::unique_ptr<ByteSource> inner, std::string name) {
  return std::make_unique<LzwSource>(std::move(inner), std::move(name));
}

}  // namespace trv
