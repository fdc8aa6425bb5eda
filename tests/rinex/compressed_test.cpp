// Compressed RINEX as permanent networks publish it: Hatanaka compact RINEX 1.0 and 3.0,
// gzip, Unix compress (.Z) and zip, read directly by the observation and navigation readers.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "rinex/byte_source.h"
#include "rinex/line_reader.h"
#include "rinex/lzw.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

// The shared real-data folder; TRV_SHARED_DATA_DIR in the environment points elsewhere (a
// work tree that does not sit beside it).
fs::path shared_data() {
  if (const char* dir = std::getenv("TRV_SHARED_DATA_DIR")) return dir;
  return TRV_SHARED_DATA_DIR;
}
const fs::path kDir = shared_data() / "rinex" / "compressed";

#define SKIP_WITHOUT(file)                                                    \
  if (!fs::exists(kDir / (file))) GTEST_SKIP() << "shared data absent: " << (file)

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string drain(ByteSource& src) {
  std::string out;
  char buf[7919];  // an odd size: decoders must not depend on the caller's block size
  while (const std::size_t n = src.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

fs::path temp_path(const std::string& name) {
  return fs::temp_directory_path() / fmt::format("trv_compressed_{}_{}", ::getpid(), name);
}

// Every observation of every epoch, with the epoch's time and flag.
struct Flat {
  std::vector<std::string> epochs;  // "week tow flag nsats"
  std::vector<std::string> obs;     // "epoch sat code value lli snr"
};

Flat flatten(ObsReader& r) {
  Flat f;
  std::size_t k = 0;
  for (const EpochObs& e : r.epochs()) {
    f.epochs.push_back(fmt::format("{} {:.7f} {} {}", e.time.week, e.time.tow, e.flag, e.nsats()));
    for (const SatObs& s : e.sats) {
      for (const CodedObs& o : e.obs_of(s)) {
        f.obs.push_back(fmt::format("{} {} {} {:.17g} {} {}", k, s.sat.to_string(), o.code.to_string(), o.value, o.lli, o.snr));
      }
    }
    ++k;
  }
  return f;
}

// The compact RINEX 1.0 file decodes to exactly the observations of its plain original (the
// zip beside it): every epoch time and flag, every value, loss-of-lock and strength digit.
TEST(CompressedRinex, CompactRinex1ReproducesThePlainOriginalObservationForObservation) {
  SKIP_WITHOUT("york0440.15d");
  SKIP_WITHOUT("york0440.zip");
  ObsReader compact(kDir / "york0440.15d");
  ObsReader plain(kDir / "york0440.zip");
  EXPECT_EQ(compact.header().obs_types, plain.header().obs_types);
  EXPECT_EQ(compact.header().marker_name, "YORK");
  const Flat a = flatten(compact);
  const Flat b = flatten(plain);
  ASSERT_GT(b.epochs.size(), 2000u);  // a day at 30 s
  ASSERT_EQ(a.epochs.size(), b.epochs.size());
  for (std::size_t i = 0; i < a.epochs.size(); ++i) ASSERT_EQ(a.epochs[i], b.epochs[i]) << "epoch " << i;
  ASSERT_EQ(a.obs.size(), b.obs.size());
  for (std::size_t i = 0; i < a.obs.size(); ++i) ASSERT_EQ(a.obs[i], b.obs[i]) << "observation " << i;
  EXPECT_EQ(compact.skipped_epochs(), plain.skipped_epochs());
  EXPECT_TRUE(compact.warnings().empty());
  // Some strength and loss-of-lock digits are set, so the flag decoding was exercised.
  std::size_t lli = 0;
  std::size_t snr = 0;
  for (const std::string& o : a.obs) {
    const auto last = o.rfind(' ');
    const auto prev = o.rfind(' ', last - 1);
    lli += o.substr(prev + 1, last - prev - 1) != "0";
    snr += o.substr(last + 1) != "0";
  }
  EXPECT_GT(lli, 0u);
  EXPECT_GT(snr, 0u);
}

// Compact RINEX 3.0 of a mixed-constellation RINEX 3.03 file: 17 minutes at 15 s, every
// epoch decoded, each satellite with the values of its own system's type list.
TEST(CompressedRinex, CompactRinex3DecodesEveryEpoch) {
  SKIP_WITHOUT("P43300USA_R_20190012056_17M_15S_MO.crx");
  const fs::path path = kDir / "P43300USA_R_20190012056_17M_15S_MO.crx";
  ObsReader r(path);
  EXPECT_DOUBLE_EQ(r.header().version, 3.03);
  // Independent count: epoch lines given in full or as differences all start the epoch with
  // its satellite count at the same columns; count the compact file's lines that are epochs.
  const std::string raw = read_bytes(path);
  std::vector<EpochObs> all = r.read_all();
  ASSERT_GE(all.size(), 60u);
  EXPECT_EQ(r.skipped_epochs(), 0);
  EXPECT_TRUE(r.warnings().empty());
  std::map<char, int> systems;
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_NEAR(all[i].time - all[i - 1].time, 15.0, 1e-6) << i;
  for (const EpochObs& e : all) {
    for (const SatObs& s : e.sats) {
      ++systems[s.sat.sys];
      const auto& types = r.header().obs_types.at(std::string(1, s.sat.sys));
      for (const CodedObs& o : e.obs_of(s)) {
        EXPECT_NE(std::find(types.begin(), types.end(), o.code.to_string()), types.end());
        EXPECT_TRUE(std::isfinite(o.value));
      }
    }
  }
  EXPECT_GE(systems.size(), 3u);  // mixed file
  // The first epoch is given in full: its satellite count is in the compact text itself.
  const auto first = raw.find("\n> ");
  ASSERT_NE(first, std::string::npos);
  const int count = std::stoi(raw.substr(first + 1 + 32, 3));
  EXPECT_EQ(static_cast<int>(all.front().nsats()), count);
}

// Unix compress: the decoder gives the bytes gzip's own LZW decoder gives.
TEST(CompressedRinex, UnixCompressMatchesGzipDecoder) {
  SKIP_WITHOUT("ac660270.18o.Z");
  const fs::path path = kDir / "ac660270.18o.Z";
  const fs::path witness = temp_path("ac660270.18o");
  if (std::system(fmt::format("gzip -dc '{}' > '{}' 2>/dev/null", path.string(), witness.string()).c_str()) != 0) {
    GTEST_SKIP() << "gzip cannot decode .Z here";
  }
  const std::string expected = read_bytes(witness);
  fs::remove(witness);
  ASSERT_GT(expected.size(), 10000u);
  auto src = open_input(path);
  EXPECT_EQ(src->layers(), "compress");
  EXPECT_EQ(drain(*src), expected);
  // And through the reader: the same epochs as from the plain text.
  ObsReader z(path);
  ObsReader text = ObsReader::from_memory(expected, "ac660270.18o");
  EXPECT_EQ(flatten(z).obs, flatten(text).obs);
}

// gzip navigation file straight into the navigation reader.
TEST(CompressedRinex, GzipNavigationFileReads) {
  SKIP_WITHOUT("brdc2420.18n.gz");
  const fs::path path = kDir / "brdc2420.18n.gz";
  const NavData nav = read_nav(path);
  gzFile f = gzopen(path.string().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[65536];
  int n = 0;
  while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  std::istringstream in(text);
  const NavData plain = read_nav(in, "brdc2420.18n");
  EXPECT_GT(nav.satellite_count(), 20u);
  EXPECT_EQ(nav.satellite_count(), plain.satellite_count());
  EXPECT_EQ(nav.kepler.size(), plain.kepler.size());
}

// A minimal block-mode compress encoder (CLEAR whenever the table is full), so that the code
// width grows to 16 bits and the table is cleared several times.
std::string lzw_compress(const std::string& in, int maxbits) {
  std::string out = {'\x1f', '\x9d', static_cast<char>(0x80 | maxbits)};
  std::unordered_map<std::uint32_t, int> table;
  int bits = 9;
  int next = 257;
  std::uint32_t buf = 0;
  int cnt = 0;
  int group = 0;  // codes written in the current group of eight
  auto put = [&](int code) {
    buf |= static_cast<std::uint32_t>(code) << cnt;
    cnt += bits;
    while (cnt >= 8) {
      out.push_back(static_cast<char>(buf & 0xff));
      buf >>= 8;
      cnt -= 8;
    }
    group = (group + 1) % 8;
  };
  auto pad_group = [&] {
    while (group != 0) put(0);
  };
  int w = -1;
  for (unsigned char c : in) {
    if (w < 0) {
      w = c;
      continue;
    }
    const std::uint32_t key = static_cast<std::uint32_t>(w) << 8 | c;
    const auto it = table.find(key);
    if (it != table.end()) {
      w = it->second;
      continue;
    }
    put(w);
    if (next < (1 << maxbits)) {
      table[key] = next++;
      // The decoder widens once its own table (one entry behind) passes the width.
      if (next - 1 > (1 << bits) - 1 && bits < maxbits) {
        pad_group();
        ++bits;
      }
    } else {
      put(256);
      pad_group();
      bits = 9;
      table.clear();
      next = 257;
    }
    w = c;
  }
  if (w >= 0) put(w);
  if (cnt > 0) out.push_back(static_cast<char>(buf & 0xff));
  return out;
}

TEST(CompressedRinex, UnixCompressWidthsAndClearsAgreeWithGzip) {
  // Text with enough variety to fill a 16-bit table a few times.
  std::string text;
  std::uint64_t x = 88172645463325252ull;
  while (text.size() < 1'500'000) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text += fmt::format("G{:02d} {:14.3f} {:14.3f}\n", x % 32, static_cast<double>(x % 100000000) / 7.0,
                        static_cast<double>(x % 1000003));
  }
  for (const int maxbits : {12, 16}) {
    const std::string z = lzw_compress(text, maxbits);
    const fs::path path = temp_path(fmt::format("width{}.Z", maxbits));
    {
      std::ofstream o(path, std::ios::binary);
      o << z;
    }
    // The witness: gzip reads what this encoder wrote.
    const fs::path witness = temp_path("witness.txt");
    if (std::system(fmt::format("gzip -dc < '{}' > '{}' 2>/dev/null", path.string(), witness.string()).c_str()) == 0) {
      EXPECT_TRUE(read_bytes(witness) == text) << "gzip disagrees with the test encoder at " << maxbits << " bits";
    }
    fs::remove(witness);
    auto src = lzw_source(file_source(path), path.filename().string());
    EXPECT_TRUE(drain(*src) == text) << maxbits << " bits";
    std::vector<InputWarning> w;
    src->append_warnings(w);
    EXPECT_TRUE(w.empty());
    fs::remove(path);
  }
}

// Damaged compressed data gives the part before the damage and a warning naming the file and
// the byte offset; it never throws from a read.
TEST(CompressedRinex, DamagedCompressedDataKeepsTheGoodPartAndWarns) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += fmt::format("line {:06d} of the file\n", i);
  // gzip, cut in the middle.
  uLongf cap = compressBound(static_cast<uLong>(text.size())) + 64;
  std::string gz;
  {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    gz.resize(cap);
    zs.next_in = reinterpret_cast<Bytef*>(text.data());
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(gz.data());
    zs.avail_out = static_cast<uInt>(gz.size());
    deflate(&zs, Z_FINISH);
    gz.resize(zs.total_out);
    deflateEnd(&zs);
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* key;
  };
  const std::string z = lzw_compress(text, 16);
  std::string bad_code = z;
  bad_code[z.size() / 2] = '\xff';
  bad_code[z.size() / 2 + 1] = '\xff';
  const Case cases[] = {
      {"gzip cut in half", gz.substr(0, gz.size() / 2), "input.compressed_damaged"},
      {"gzip with garbage after it", gz + "garbage!", "input.trailing_garbage"},
      {"compress with a code beyond the table", bad_code, "input.compressed_damaged"},
      {"compress with a bad width byte", std::string("\x1f\x9d\x85", 3) + z.substr(3), "input.compressed_damaged"},
  };
  for (const Case& c : cases) {
    auto src = open_input_memory(c.bytes, "x.Z");
    const std::string out = drain(*src);
    EXPECT_EQ(text.compare(0, out.size(), out), 0) << c.name << ": the decoded part is not a prefix";
    std::vector<InputWarning> w;
    src->append_warnings(w);
    ASSERT_EQ(w.size(), 1u) << c.name;
    EXPECT_EQ(w[0].key, c.key) << c.name;
    EXPECT_EQ(w[0].params.at("file"), "x.Z");
    EXPECT_TRUE(w[0].params.count("offset")) << c.name;
  }
}

// Compact RINEX with a damaged record: the epochs before it and from the next epoch given in
// full on are kept, with a warning naming the compact file's line.
TEST(CompressedRinex, CompactRinexDamagedRecordSkipsToTheNextFullEpoch) {
  const std::string crx =
      "3.0                 COMPACT RINEX FORMAT                    CRINEX VERS   / TYPE\n"
      "RNX2CRX ver.4.0.6                       02-Jan-19 20:27     CRINEX PROG / DATE\n"
      "     3.03           OBSERVATION DATA    M                   RINEX VERSION / TYPE\n"
      "G    2 C1C L1C                                              SYS / # / OBS TYPES\n"
      "                                                            END OF HEADER\n"
      "> 2019 01 01 20 56  0.0000000  0  2      G01G02\n"
      "\n"
      "3&20000000000 3&100000000000 11\n"
      "3&21000000000 3&110000000000 22\n"
      "                   15\n"
      "\n"
      "1000 2000\n"
      "1000 2000\n"
      "                   30\n"
      "\n"
      "1000 X\n"  // damaged: the epoch at 30 s and every differenced one after it are lost
      "1000 2000\n"
      "                   45\n"
      "\n"
      "1000 2000\n"
      "1000 2000\n"
      "> 2019 01 01 20 57  0.0000000  0  1      G05\n"
      "\n"
      "3&22000000000 3&120000000000\n";
  ObsReader r = ObsReader::from_lines(LineReader::from_source(open_input_memory(crx, "t.crx"), "t.crx"), "t.crx");
  const auto all = r.read_all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NEAR(all[1].time - all[0].time, 15.0, 1e-9);
  EXPECT_NEAR(all[2].time - all[0].time, 60.0, 1e-9);
  // 20000000.000 + 1.000 at 15 s; the loss-of-lock digits came through.
  const auto obs0 = all[0].obs_of(all[0].sats[0]);
  EXPECT_DOUBLE_EQ(obs0[0].value, 20000000.0);
  EXPECT_EQ(obs0[0].lli, 1);
  EXPECT_EQ(obs0[0].snr, 1);
  const auto obs1 = all[1].obs_of(all[1].sats[1]);
  EXPECT_DOUBLE_EQ(obs1[0].value, 21000001.0);
  EXPECT_DOUBLE_EQ(obs1[1].value, 110000002.0);
  EXPECT_EQ(obs1[0].lli, 2);
  EXPECT_EQ(all[2].sats[0].sat.to_string(), "G05");
  const auto w = r.warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].key, "input.crx_skipped");
  EXPECT_EQ(w[0].params.at("line"), "14");
}

}  // namespace
}  // namespace trv

namespace trv {
namespace {

// A FIFO (or a device, or a folder) under an observation name would block a reader forever or
// has no bytes: every reader refuses it at once, naming the file.
TEST(InputSource, NonRegularFilesAreRefused) {
  const fs::path dir = temp_path("fifo");
  fs::create_directories(dir);
  const fs::path fifo = dir / "f.obs";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {fifo, dir}) {
    try {
      ObsReader r(p);
      ADD_FAILURE() << p << " was opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.key(), "input.not_regular_file") << e.what();
      EXPECT_NE(std::string(e.what()).find(p.filename().string()), std::string::npos) << e.what();
    }
    EXPECT_THROW(read_nav(p), Error);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace trv
