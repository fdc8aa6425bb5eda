/*
 * Compares LineReader with a plain splitter that works on the complete text, reading the same
 * generated bytes once from a file and once from memory. Offsets, contents, line count and a seek
 * back must agree in both modes. The generated text puts line ends near read-buffer borders and
 * adds an over-long line, where a buffered reader can go wrong.
 */
#include "rinex/line_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/error.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

struct RefLine {
  std::uint64_t start;
  std::string text;
};

// Straightforward universal-newline split; an over-long line comes in pieces of kMaxLine bytes.
std::vector<RefLine> reference_split(const std::string& s) {
  std::vector<RefLine> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
    std::size_t piece = start;
    // Strictly greater, so a line of exactly kMaxLine bytes stays one piece and no empty piece
    // follows it.
    while (i - piece > LineReader::kMaxLine) {
      out.push_back({piece, s.substr(piece, LineReader::kMaxLine)});
      piece += LineReader::kMaxLine;
    }
    out.push_back({piece, s.substr(piece, i - piece)});
    if (i < s.size()) {
      // CR LF is one line end; without this extra step the LF would add an empty line.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      ++i;
    }
  }
  return out;
}

std::string make_text() {
  std::string s;
  // The xorshift steps below need a nonzero start, as zero would stay zero forever.
  std::uint64_t x = 12345;
  auto rnd = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const char* ends[] = {"\n", "\r\n", "\r"};
  while (s.size() < 300000) {
    // A "\r\n" straddling the first read boundary (64 KiB) and a lone '\r' on a later one.
    if (s.size() < 65535 && s.size() > 65400) {
      // A pass adds at most 119 + 2 random bytes, less than the width of this window, so the size
      // cannot jump over it. Filling to 65535 makes CR the last byte of the first 64 KiB and LF
      // the first of the next.
      s.append(65535 - s.size(), 'a');
      s += "\r\n";
    }
    if (s.size() < 196607 && s.size() > 196500) {
      s.append(196607 - s.size(), 'b');
      s += "\rX\n";
    }
    s.append(rnd() % 120, static_cast<char>('A' + rnd() % 26));
    s += ends[rnd() % 3];
  }
  s += std::string(3 * LineReader::kMaxLine + 17, 'L') + "\r\n";  // over-long line
  s += "last line without end";
  return s;
}

TEST(LineReader, FileAndMemoryMatchReferenceAcrossBufferBoundaries) {
  const std::string text = make_text();
  const auto ref = reference_split(text);
  const fs::path path = fs::temp_directory_path() / "trv_line_reader_test.txt";
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  for (int mode = 0; mode < 2; ++mode) {
    LineReader lr = mode == 0 ? LineReader::open_file(path) : LineReader::from_memory(text);
    EXPECT_EQ(lr.size(), text.size());
    std::size_t k = 0;
    std::uint64_t seek_to = 0;
    std::size_t seek_index = 0;
    while (auto line = lr.next()) {
      ASSERT_LT(k, ref.size()) << mode;
      ASSERT_EQ(lr.line_start(), ref[k].start) << mode << " line " << k;
      // Printing the size instead of the text keeps a failing over-long line out of the output.
      ASSERT_TRUE(*line == ref[k].text) << mode << " line " << k << ": " << line->size() << " bytes";
      if (k == 1000) {
        seek_to = lr.line_start();
        seek_index = k;
      }
      ++k;
    }
    // The loop alone would also pass if the reader stopped early.
    EXPECT_EQ(k, ref.size()) << mode;
    // Going back to an earlier line (long since out of the buffer) reads on from there.
    lr.seek(seek_to);
    for (std::size_t j = seek_index; j < seek_index + 5000 && j < ref.size(); ++j) {
      const auto line = lr.next();
      ASSERT_TRUE(line.has_value());
      ASSERT_TRUE(*line == ref[j].text) << mode << " after seek, line " << j;
    }
  }
  fs::remove(path);
  EXPECT_THROW(LineReader::open_file(path), Error);
}

// A final line end closes its line and opens no new one, so a lone newline gives one empty line
// and empty input gives none. In the last case the first CR stands alone and the CR LF pair closes
// an empty line.
TEST(LineReader, EmptyAndLineEndOnlyInputs) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one newline", "\n", {""}},
      {"cr lf", "\r\n", {""}},
      {"lone cr at end", "a\r", {"a"}},
      {"cr cr lf", "a\r\r\nb", {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    LineReader lr = LineReader::from_memory(c.text);
    std::vector<std::string> got;
    while (auto l = lr.next()) got.emplace_back(*l);
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

}  // namespace
}  // namespace trv
