// png_ink FILE.png: prints "WIDTH HEIGHT INK" where INK is the number of pixels with a colour
// channel below 200 (text, charts, the header band), so a test can tell a rendered page from a
// blank one. Reads 8-bit, non-interlaced grey/RGB/grey+alpha/RGBA PNGs (what a browser writes);
// anything else exits 2. zlib inflates; the scanline filters are undone here.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Each byte is widened before its shift, because a promoted signed int could overflow when the top
// byte is 128 or more.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

int fail(const char* why) {
  std::fprintf(stderr, "png_ink: %s\n", why);
  return 2;
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For a=10, b=20, c=12 the
// estimate is 18, the distances are 8, 2 and 6, and b is returned.
int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: png_ink FILE.png");
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static constexpr std::array<unsigned char, 8> kSig = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (f.size() < 8 || !std::equal(kSig.begin(), kSig.end(), f.begin())) return fail("not a PNG file");
  std::uint32_t w = 0, h = 0;
  int channels = 0;
  std::vector<unsigned char> idat;
  for (std::size_t pos = 8; pos + 12 <= f.size();) {
    const std::uint32_t len = be32(&f[pos]);
    // The loop condition guarantees at least 12 bytes from pos, so this subtraction cannot wrap;
    // the 12 covers the length, type and CRC fields around the data.
    if (len > f.size() - pos - 12) return fail("truncated chunk");
    const std::string type(reinterpret_cast<const char*>(&f[pos + 4]), 4);
    const unsigned char* data = &f[pos + 8];
    if (type == "IHDR") {
      if (len < 13) return fail("short IHDR");
      w = be32(data);
      h = be32(data + 4);
      const int depth = data[8], color = data[9], interlace = data[12];
      if (depth != 8 || interlace != 0) return fail("only 8-bit non-interlaced images");
      channels = color == 0 ? 1 : color == 2 ? 3 : color == 4 ? 2 : color == 6 ? 4 : 0;
      if (channels == 0) return fail("unsupported colour type");
      // These limits also bound the inflated size: 4 channels give at most 80001 * 40000 =
      // 3,200,040,000 bytes, which still fits a 32-bit uLongf.
      if (w == 0 || h == 0 || w > 20000 || h > 40000) return fail("implausible size");
    } else if (type == "IDAT") {
      // IDAT chunks are pieces of a single zlib stream, so they are joined in file order before
      // inflating.
      idat.insert(idat.end(), data, data + len);
    } else if (type == "IEND") {
      break;
    }
    pos += 12 + len;
  }
  if (channels == 0) return fail("no IHDR");
  const std::size_t stride = std::size_t(w) * channels;
  // Each row carries one filter byte before its pixels: 100 RGB pixels take 301 bytes.
  std::vector<unsigned char> raw((stride + 1) * h);
  uLongf raw_len = static_cast<uLongf>(raw.size());
  // raw_len goes in as the capacity and comes back as the bytes written, so a short stream is
  // rejected too.
  if (uncompress(raw.data(), &raw_len, idat.data(), static_cast<uLong>(idat.size())) != Z_OK || raw_len != raw.size()) {
    return fail("bad image data");
  }
  std::vector<unsigned char> prev(stride, 0), cur(stride);
  std::uint64_t ink = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    const unsigned char* line = &raw[y * (stride + 1)];
    const int filter = line[0];
    for (std::size_t i = 0; i < stride; ++i) {
      const int x = line[1 + i];
      // The left neighbour comes from cur, already restored, not from the filtered line;
      // neighbours outside the image count as 0.
      const int a = i >= std::size_t(channels) ? cur[i - channels] : 0;
      const int b = prev[i];
      const int c = i >= std::size_t(channels) ? prev[i - channels] : 0;
      int v = x;
      switch (filter) {
        case 0: break;
        case 1: v = x + a; break;
        case 2: v = x + b; break;
        case 3: v = x + (a + b) / 2; break;
        case 4: v = x + paeth(a, b, c); break;
        default: return fail("bad filter");
      }
      // Filter sums wrap modulo 256: 250 + 10 is stored as 4.
      cur[i] = static_cast<unsigned char>(v & 0xff);
    }
    const int colour = channels >= 3 ? 3 : 1;
    for (std::uint32_t px = 0; px < w; ++px) {
      const unsigned char* p = &cur[std::size_t(px) * channels];
      bool dark = false;
      for (int k = 0; k < colour; ++k) dark = dark || p[k] < 200;
      if (channels == 2 || channels == 4) dark = dark && p[channels - 1] > 0;  // transparent is not ink
      ink += dark ? 1 : 0;
    }
    // The restored row becomes the next row's upper neighbour; the old buffer is fully overwritten
    // before reuse.
    std::swap(prev, cur);
  }
  std::printf("%u %u %llu\n", w, h, static_cast<unsigned long long>(ink));
  return 0;
}
