// Header inspection of the folder scanner on arbitrary bytes: content sniffing, the last-epoch
// search in a file's tail, and whole-file inspection (header, first epoch from the data, last
// epoch from the final 64 KiB) both of the bytes as a file and of the bytes behind a valid
// header and 64 KiB of filler, so the tail block starts at an arbitrary cut.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "ingest/scan.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch_file() {
  const fs::path dir = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return dir / ("trv_fuzz_ingest_" + std::to_string(::getpid()) + ".26O");
}

void write(const fs::path& path, std::string_view a, std::string_view b = {}) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(a.data(), static_cast<std::streamsize>(a.size()));
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

void check(const trv::ScannedFile& f) {
  // A last epoch is only ever looked for once a first one is known.
  if (f.time_last && !f.time_first) __builtin_trap();
  if (!f.note.empty() && f.note != "base" && f.note.rfind("error: ", 0) != 0) __builtin_trap();
}

std::string padded_header() {
  std::string h;
  h += "     3.04           OBSERVATION DATA    M                   RINEX VERSION / TYPE\n";
  h += "G    2 C1C L1C                                              SYS / # / OBS TYPES\n";
  h += "  2024     5     1    10     0    0.0000000     GPS         TIME OF FIRST OBS\n";
  h += "                                                            END OF HEADER\n";
  for (int i = 0; i < 1100; ++i) h += "G01  20000000.000   100000000.000                          \n";
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)trv::detail::_sniff_rinex_text(text);
  for (const bool v2 : {false, true}) {
    for (const bool partial : {false, true}) (void)trv::detail::_last_epoch_in_text(text, v2, partial);
  }

  static const fs::path path = scratch_file();
  write(path, text);
  check(trv::inspect_rinex(path, trv::FileKind::RINEX_OBS));
  check(trv::inspect_rinex(path, trv::FileKind::RINEX_NAV));
  (void)trv::classify_file(path);

  static const std::string header = padded_header();
  write(path, header, text);
  check(trv::inspect_rinex(path, trv::FileKind::RINEX_OBS));
  return 0;
}
