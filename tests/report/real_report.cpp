// real_report ROVER BASE NAV OUT_DIR [SECONDS]: the processing report of a real rover/base pair,
// for looking at the report on real data in a browser. The pair is solved forward and backward
// (the first SECONDS of the rover only, when given), the flight's diagnostics are collected from
// the real observations, and the report is written in Turkish and in English as
// OUT_DIR/report_tr.html and OUT_DIR/report_en.html. Real pairs come without a trigger file,
// so camera exposures are placed every 2 s along the solved track. Exits 2 on bad arguments or
// a pair that gives no solution.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "i18n/translator.h"
#include "ppk/engine.h"
#include "ppk/events.h"
#include "ppk/fwdbwd.h"
#include "report/diagnostics.h"
#include "report/report.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  using namespace trv;
  if (argc < 5) {
    std::fprintf(stderr, "usage: real_report ROVER BASE NAV OUT_DIR [SECONDS]\n");
    return 2;
  }
  try {
    ObsReader rover_reader{fs::path(argv[1])}, base_reader{fs::path(argv[2])};
    std::vector<EpochObs> rovers = rover_reader.read_all();
    if (argc > 5 && !rovers.empty()) {
      const GPSTime end = rovers.front().time.add_seconds(std::atof(argv[5]));
      std::erase_if(rovers, [&](const EpochObs& e) { return e.time - end > 1e-6; });
    }
    const std::vector<EpochObs> bases = base_reader.read_all();
    const NavData nav = read_nav_files({fs::path(argv[3])});
    const auto& bh = base_reader.header();
    if (rovers.empty() || bases.empty() || !bh.approx_xyz) {
      std::fprintf(stderr, "real_report: no rover epochs, no base epochs or no base position\n");
      return 2;
    }
    const Vec3 base_pos = *bh.approx_xyz;
    EngineConfig cfg;
    PPKEngine engine(nav, base_pos, cfg);
    auto [fwd, bwd] = engine._run_forward_backward_sequential(rovers, bases, bh.interval.value_or(1.0));
    const std::vector<SolutionEpoch> merged = merge_passes(fwd, bwd);
    if (merged.empty()) {
      std::fprintf(stderr, "real_report: the pair gave no solution\n");
      return 2;
    }

    FlightReport f;
    f.name = fs::path(argv[1]).stem().string();
    f.color = "#2563eb";
    f.solutions = merged;
    for (const auto& e : merged) ++f.counts[e.status];
    f.base_ecef = base_pos;
    f.base_marker_name = bh.marker_name;
    f.base_receiver = bh.receiver_type;
    f.base_antenna = bh.antenna_type;
    f.base_file = fs::path(argv[2]).filename().string();
    f.logging_min = (rovers.back().time - rovers.front().time) / 60.0;
    std::vector<TriggerEvent> triggers;
    for (double t = 1.0; t < rovers.back().time - rovers.front().time; t += 2.0) {
      TriggerEvent ev;
      ev.seq = static_cast<int>(triggers.size()) + 1;
      ev.time = rovers.front().time.add_seconds(t);
      triggers.push_back(ev);
    }
    f.events = solve_events(merged, triggers);
    if (!f.events.empty()) f.airborne_min = (triggers.back().time - triggers.front().time) / 60.0;
    f.diagnostics = collect_diagnostics(rovers, merged, nav, base_pos, cfg.systems);
    double pdop_sum = 0.0;
    int pdop_n = 0;
    for (double p : f.diagnostics->pdop) {
      if (p > 0) pdop_sum += p, ++pdop_n;
    }
    f.mean_pdop = pdop_n ? pdop_sum / pdop_n : 0.0;

    const std::vector<FlightReport> flights = {f};
    ReportJob job;
    job.project_name = f.name;
    job.engine = cfg;
    ReportExtras extras;
    extras.duration_s = 0.4;
    for (const char* lang : {"tr", "en"}) {
      const Translator tr(lang);
      const fs::path out = fs::path(argv[4]) / (std::string("report_") + lang + ".html");
      build_report(flights, job, tr, out, extras);
      std::printf("%s\n", out.string().c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "real_report: %s\n", e.what());
    return 2;
  }
  return 0;
}
