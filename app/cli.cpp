#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace trv::app {

CliParse parse_command_line(int argc, const char* const* argv) {
  CliOptions o;
  CLI::App cli{"", "trevana"};
  cli.add_flag("--selftest", o.selftest);
  cli.add_option("--process", o.process)->type_name("FOLDER");
  cli.add_option("--out", o.out)->type_name("OUT");
  cli.add_flag("--tg20", o.tg20, "apply TG20 orthometric reduction");
  cli.add_option("--systems", o.systems)->type_name("SYSTEMS");
  cli.add_option("--antex", o.antex, "ANTEX (.atx) file for antenna PCO/PCV correction (optional, any brand)")
      ->type_name("FILE");
  cli.add_flag("--kml", o.kml, "KML kapsama alanı üret (yavaş; varsayılan kapalı)");
  cli.add_flag("--cull", o.cull, "screen photos for damage and blur");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << cli.help();
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    std::cerr << cli.help() << "trevana: error: " << e.what() << "\n";
    return {std::nullopt, 2};
  }
  return {o, 0};
}

bool is_pool_worker_launch(int argc, const char* const* argv) {
  if (argc < 2 || std::strcmp(argv[1], "--trv-pool-worker") != 0) return false;
  const char* marker = std::getenv("TRV_POOL_WORKER");
  return marker != nullptr && std::strcmp(marker, "1") == 0;
}

void bind_missing_std_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) continue;
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace trv::app
