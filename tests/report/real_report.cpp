// real_report ROVER BASE NAV OUT_DIR [SECONDS]: the processing report of a real rover/base pair,
// for looking at the report on real data in a browser. The survey is built as in real_survey.h
// (the first SECONDS of the rover only, when given) and the report is written in Turkish and in
// English as OUT_DIR/report_tr.html and OUT_DIR/report_en.html. Exits 2 on bad arguments or a
// pair that gives no solution.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "core/constants.h"
#include "i18n/translator.h"
#include "real_survey.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  using namespace trv;
  if (argc < 5) {
    std::fprintf(stderr, "usage: real_report ROVER BASE NAV OUT_DIR [SECONDS]\n");
    return 2;
  }
  try {
    std::optional<double> seconds;
    if (argc > 5) seconds = std::atof(argv[5]);
    auto survey = testing::solve_real_pair(argv[1], argv[2], argv[3], seconds);
    if (!survey) {
      std::fprintf(stderr, "real_report: no rover epochs, no base epochs, no base position or no solution\n");
      return 2;
    }
    const std::vector<FlightReport> flights = {survey->flight};
    ReportExtras extras;
    extras.duration_s = 0.4;
    for (const char* lang : {"tr", "en"}) {
      const Translator tr(lang);
      const fs::path out = fs::path(argv[4]) / (std::string("report_") + lang + ".html");
      build_report(flights, survey->job, tr, out, extras);
      std::printf("%s\n", out.string().c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "real_report: %s\n", e.what());
    return 2;
  }
  return 0;
}
