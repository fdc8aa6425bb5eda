// trevana-manual OUTPUT: writes the manual page of `trevana` to OUTPUT, gzip-compressed
// when OUTPUT ends in ".gz" (as installed manual pages are). Run by the build, not installed.
#include <cstdio>
#include <string>
#include <string_view>

#include <zlib.h>

#include "app/cli.h"
#include "core/version.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trevana-manual OUTPUT\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string page = trv::app::manual_page(trv::PROGRAM_VERSION);
  bool ok = false;
  if (std::string_view(path).ends_with(".gz")) {
    // zlib's gzip header carries no file name and a zero time stamp: the same page gives the
    // same bytes on every build.
    if (gzFile gz = gzopen(path.c_str(), "wb9")) {
      ok = gzwrite(gz, page.data(), static_cast<unsigned>(page.size())) == static_cast<int>(page.size());
      ok = gzclose(gz) == Z_OK && ok;
    }
  } else if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    ok = std::fwrite(page.data(), 1, page.size(), f) == page.size();
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok) {
    std::fprintf(stderr, "trevana-manual: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
