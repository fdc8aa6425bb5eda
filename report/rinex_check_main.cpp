// trevana-rinex-check: the RINEX quality check without the desktop, for a base or rover file
// checked in the field before driving home.
//
//   trevana-rinex-check OBS [NAV ...] [--out HTML] [--lang tr|en]
//
// The report and the printed lines speak the language stored in the desktop settings (Turkish
// when none is stored), or the one --lang names.
//
// Writes the same report as the desktop's RINEX button (by default beside OBS as
// "<stem>_RINEX_Analizi.html"; an existing file is never overwritten, a numbered name is taken
// instead), prints the RTK and the PPK verdict with their scores on one line each and the report
// path. Exit status 0 when the file was analysed and the report written, 1 when not.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>
#include <tuple>

#include "core/command_line.h"
#include "core/output_rules.h"
#include "i18n/settings.h"
#include "i18n/translator.h"
#include "report/rinex_quality.h"

int main(int argc, char** argv) {
  std::string obs;
  std::vector<std::string> navs;
  std::string out;
  std::string lang;
  CLI::App cli{"RINEX observation file quality check: RTK and PPK suitability with an HTML report",
               "trevana-rinex-check"};
  cli.add_option("obs", obs, "RINEX observation file (2.x, 3.x or 4.x)")->required();
  cli.add_option("nav", navs, "navigation files, for DOP and the sky plot");
  cli.add_option("--out", out, "report file to write (default: beside OBS, <stem>_RINEX_Analizi.html)");
  cli.add_option("--lang", lang, "language of the report and the printed lines (default: the settings')")
      ->check(CLI::IsMember({"tr", "en"}));
  trv::add_version_flag(cli);
  if (const auto status = trv::parse_or_exit(cli, argc, argv)) return *status;
  if (lang.empty()) lang = trv::AppSettings::load().language == "en" ? "en" : "tr";
  const trv::Translator translator(lang);

  trv::RinexQuality q;
  try {
    q = trv::analyze_rinex(obs, std::vector<std::filesystem::path>(navs.begin(), navs.end()), "GREC", 10.0, lang);
  } catch (const std::exception& e) {
    std::cerr << "trevana-rinex-check: " << e.what() << "\n";
    return 1;
  }
  for (const auto& [use, verdict, score] : {std::tuple{"RTK", &q.rtk_verdict, q.rtk_score},
                                           std::tuple{"PPK", &q.ppk_verdict, q.ppk_score}}) {
    std::cout << translator.tr("rq.cli_verdict", {{"use", use},
                                                  {"verdict", translator.tr(trv::verdict_key(*verdict))},
                                                  {"pct", fmt::format("{:.0f}", score * 100.0)}})
              << "\n";
  }
  try {
    const std::filesystem::path target =
        trv::unique_path(out.empty() ? trv::default_rinex_report_path(obs) : std::filesystem::path(out));
    std::cout << translator.tr("rq.cli_report", {{"path", trv::build_rinex_report(q, target, translator).string()}})
              << "\n";
  } catch (const std::exception& e) {
    std::cerr << "trevana-rinex-check: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
