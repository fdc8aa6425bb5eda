// trevana-rinex-check: the RINEX quality check without the desktop, for a base or rover file
// checked in the field before driving home.
//
//   trevana-rinex-check OBS [NAV ...] [--out HTML]
//
// Writes the same report as the desktop's RINEX button (by default beside OBS as
// "<stem>_RINEX_Analizi.html"; an existing file is never overwritten, a numbered name is taken
// instead), prints the RTK and the PPK verdict with their scores on one line each and the report
// path. Exit status 0 when the file was analysed and the report written, 1 when not.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>

#include "core/command_line.h"
#include "core/output_rules.h"
#include "i18n/translator.h"
#include "report/rinex_quality.h"

int main(int argc, char** argv) {
  std::string obs;
  std::vector<std::string> navs;
  std::string out;
  CLI::App cli{"RINEX observation file quality check: RTK and PPK suitability with an HTML report",
               "trevana-rinex-check"};
  cli.add_option("obs", obs, "RINEX observation file (2.x, 3.x or 4.x)")->required();
  cli.add_option("nav", navs, "navigation files, for DOP and the sky plot");
  cli.add_option("--out", out, "report file to write (default: beside OBS, <stem>_RINEX_Analizi.html)");
  trv::add_version_flag(cli);
  if (const auto status = trv::parse_or_exit(cli, argc, argv)) return *status;

  trv::RinexQuality q;
  try {
    q = trv::analyze_rinex(obs, std::vector<std::filesystem::path>(navs.begin(), navs.end()));
  } catch (const std::exception& e) {
    std::cerr << "trevana-rinex-check: " << e.what() << "\n";
    return 1;
  }
  std::cout << fmt::format("RTK: {} (%{:.0f} uygunluk puanı)\n", q.rtk_verdict, q.rtk_score * 100.0);
  std::cout << fmt::format("PPK: {} (%{:.0f} uygunluk puanı)\n", q.ppk_verdict, q.ppk_score * 100.0);
  try {
    const std::filesystem::path target =
        trv::unique_path(out.empty() ? trv::default_rinex_report_path(obs) : std::filesystem::path(out));
    const trv::Translator translator;
    std::cout << "rapor: " << trv::build_rinex_report(q, target, translator).string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "trevana-rinex-check: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
