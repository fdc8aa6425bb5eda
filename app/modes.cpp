// The headless modes and the pool-worker entry.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <new>
#include <random>
#include <system_error>

#include "app/cli.h"
#include "core/error.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "core/platform.h"
#include "crs/crs.h"
#include "i18n/settings.h"
#include "i18n/translator.h"
#include "ingest/flights.h"
#include "ingest/scan.h"
#include "lidar/lidar.h"
#include "rinex/antex.h"
#include "pipeline/pipeline.h"
#include "pipeline/process_pool.h"
#include "synthetic/scenario.h"
#if TRV_HAVE_UI
#include "ui/application.h"
#endif

namespace trv::app {
namespace fs = std::filesystem;

namespace {

// Doubled braces are fmt's way to print a single one, so the text reads like {'fixed': 90,
// 'float': 8, 'single': 2, 'none': 0}. It goes into the "done:" line and is therefore not
// translated.
std::string counts_text(const StatusCounts& c) {
  return fmt::format("{{'fixed': {}, 'float': {}, 'single': {}, 'none': {}}}", c[SolutionStatus::FIXED],
                     c[SolutionStatus::FLOAT], c[SolutionStatus::SINGLE], c[SolutionStatus::NONE]);
}

// "2 flights processed: 120 events positioned, 118 photos tagged." in the active language; the
// blurred photos are named only when screening found any.
std::string summary_sentence(const Translator& t, std::size_t flights, std::size_t events, std::size_t tagged,
                             std::size_t culled) {
  const auto n = [](std::size_t v) { return static_cast<std::int64_t>(v); };
  std::string text = t.tr("cli.summary", {{"flights", t.tr_count("cli.flights_processed", n(flights))},
                                          {"events", t.tr_count("cli.events_positioned", n(events))},
                                          {"tagged", t.tr_count("cli.photos_tagged", n(tagged))}});
  if (culled > 0) text += " " + t.tr_count("cli.photos_culled", n(culled));
  return text;
}

// A fresh temporary folder, removed when the object goes.
class TempFolder {
 public:
  // create_directory returns false for a folder that already exists, so a name in use leads to
  // another attempt with a new random number and a foreign folder is never adopted. If this
  // throws, the destructor does not run, so nothing is removed.
  TempFolder() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = fs::temp_directory_path() / fmt::format("trv_selftest_{}_{:08x}", platform::current_process_id(), rd());
      std::error_code ec;
      if (fs::create_directory(path_, ec)) return;
    }
    throw Error("cannot create a temporary folder");
  }
  // A destructor must not throw while another exception is on its way, so a failed removal is
  // reported into ec and ignored; the folder then stays behind.
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// Checks the inputs from the cheapest to the most expensive, builds one MultiJob from the flights
// found, runs it and prints the outcome. opts.process must be set, as it is dereferenced without a
// test; main calls this only when it is. Results go to standard output, problems to standard
// error.
int run_process(const CliOptions& opts) {
  setup_logging_headless();
  // Every console line speaks the language chosen in the desktop settings, like the report
  // (Turkish when none is stored). The "done:" and "report:" lines keep one form for scripts.
  Translator& t = default_translator();
  t.assign_language(AppSettings::load().language);
  try {
    const fs::path folder = fs::path(*opts.process);
    // With an error code these tests return false instead of throwing, so a path that cannot be
    // queried is reported as missing.
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
      std::cerr << t.tr("cli.folder_missing", {{"path", folder.string()}}) << "\n";
      return EXIT_NO_FLIGHT;
    }
    if (!fs::is_directory(folder, ec)) {
      std::cerr << t.tr("cli.not_a_folder", {{"path", folder.string()}}) << "\n";
      return EXIT_NO_FLIGHT;
    }
    // The output folder is checked before any work: finding it unusable after the solve
    // would waste the whole run. A relative --out lies below the current folder.
    const fs::path output_dir = opts.out ? fs::path(*opts.out) : folder / DEFAULT_OUTPUT_NAME;
    if (const OutputDirCheck check = check_output_dir(output_dir); !check.usable) {
      if (check.kind == "drive") {
        std::cerr << t.tr("cli.out_no_drive", {{"path", output_dir.string()}, {"drive", check.name}}) << "\n";
      } else {
        std::cerr << t.tr("cli.out_unusable", {{"path", output_dir.string()}}) << "\n";
      }
      return EXIT_JOB_ERROR;
    }
    // An unknown system or an unusable geoid grid is refused before the folder is even scanned.
    try {
      // Both objects are built only to see whether construction throws, and are dropped at once;
      // the job gets the plain strings further down.
      if (opts.crs) CrsTransform check(*opts.crs);
      if (opts.geoid) GeoidHeights::from_choice(*opts.geoid);
    } catch (const Error& e) {
      // An error without a key has no translated message, so it goes on to the outer handler,
      // which prints its own text. The exit status is 1 either way.
      if (e.key().empty()) throw;
      std::cerr << t.tr(e.key(), to_params(e.params())) << "\n";
      return 1;
    }
    const FlightFolder scanned = scan_folder(folder);
    FlightGroups groups = group_flights({scanned});
    if (groups.flights.empty()) {
      std::cerr << t.tr("cli.no_flights") << "\n";
      return EXIT_NO_FLIGHT;
    }
    MultiJob job;
    job.output_dir = output_dir;
    for (auto& flight : groups.flights) {
      // An ambiguous choice of rover is only announced, with the reason for it; the flight is
      // still processed with the rover chosen.
      if (flight.rover_choice && flight.rover_choice->ambiguous) {
        std::cerr << "  "
                  << t.tr("cli.rover_choice", {{"name", flight.name},
                                               {"rover", flight.rover->name()},
                                               {"count", flight.rover_choice->candidates},
                                               {"why", t.tr("cli.rover_why_" + flight.rover_choice->reason)}})
                  << "\n";
      }
      const auto base = pair_flight_to_base(flight, groups.bases);
      // A raw rover log is enough in place of an observation file, but a base is required. A
      // skipped flight does not end the run: its note travels with the job, and the remaining
      // flights go on. When base and rover are both missing, the base is the reason given.
      if (!base || (!flight.rover && flight.raw_rover.empty())) {
        std::cerr << "  " << t.tr("cli.flight_skipped", {{"name", flight.name}}) << "\n";
        JobNote skipped;
        skipped.kind = JobNote::Kind::FLIGHT_SKIPPED;
        skipped.flight = flight.name;
        if (!base) {
          skipped.key = "job.no_base";
          skipped.message = "no base station recording overlaps the flight; not processed";
        } else {
          skipped.key = "job.no_rover";
          skipped.message = "no rover observation file or raw rover log; not processed";
        }
        job.skipped_flights.push_back(std::move(skipped));
        continue;
      }
      FlightSpec spec;
      spec.name = flight.name;
      if (flight.rover) spec.rover_obs = flight.rover->path;
      spec.base_obs = base->path;
      // Without a parsed header these fields keep the defaults of FlightSpec. A header that lacks
      // an approximate position gives a zero vector for the marker.
      if (base->header) {
        const RinexHeader& h = *base->header;
        spec.base_marker_ecef = h.approx_xyz.value_or(Vec3::Zero());
        spec.base_antenna_hen = h.antenna_delta_hen;
        spec.base_marker_name = h.marker_name;
        spec.base_receiver = h.receiver_type;
        spec.base_antenna = h.antenna_type;
      }
      spec.mrk_files = flight.mrk_files;
      spec.photos = flight.photos;
      spec.raw_rover = flight.raw_rover;
      if (!flight.lidar_files.empty()) spec.lidar_sets = find_sets(flight.root);
      if (flight.rover && flight.rover->header) spec.rover_antenna = flight.rover->header->antenna_type;
      // Counted here because spec is moved into the job at the end of the loop body.
      const auto photos = static_cast<std::int64_t>(spec.photos.size());
      std::cout << "  "
                << t.tr("cli.flight_base",
                        {{"name", flight.name}, {"base", base->name()}, {"photos", t.tr_count("cli.photos", photos)}})
                << "\n";
      job.flights.push_back(std::move(spec));
    }
    // A file given with --antex is used instead of the bundled table, not merged with it. A
    // bundled table that is absent or empty leaves job.antex unset.
    if (opts.antex) {
      job.antex = parse_antex(*opts.antex);
      std::cout << t.tr_count("cli.antex_file", static_cast<std::int64_t>(job.antex->size()), {{"file", *opts.antex}})
                << "\n";
    } else if (const AntexTable* bundled = load_bundled_antex(); bundled && !bundled->empty()) {
      job.antex = *bundled;
      std::cout << t.tr_count("cli.antex_bundled", static_cast<std::int64_t>(bundled->size())) << "\n";
    }
    for (const auto& n : groups.nav_files) job.nav_files.push_back(n.path);
    job.project_name = fs::absolute(folder).lexically_normal().filename().string();
    // A trailing slash leaves the file name empty: for "/data/survey/" the first attempt gives "",
    // the parent path is "/data/survey", and its file name "survey" becomes the project name.
    if (job.project_name.empty()) job.project_name = fs::absolute(folder).lexically_normal().parent_path().filename().string();
    job.engine.systems = opts.systems;
    job.apply_tg20 = opts.tg20;
    if (opts.geoid) job.geoid = *opts.geoid;
    if (opts.crs) job.crs = *opts.crs;
    job.kml = opts.kml;
    job.quality_filter = opts.cull;

    ConsoleProgress progress(std::cout, platform::stdout_is_terminal());
    // std::ref passes the object itself, so the time of the last line is kept in one place even if
    // the callback is copied. progress must outlive this call.
    const MultiResult result = run_pipeline(job, t, std::ref(progress));
    const std::size_t tagged = result.tags ? result.tags->tagged.size() : 0;
    const std::size_t culled = result.tags ? result.tags->culled.size() : 0;
    // The output system and geoid first, so that the fixed lines for scripts ("done:" followed by
    // "report:") stay together after the one sentence for people.
    if (!result.crs_code.empty()) std::cout << "crs: " << result.crs_code << " " << result.crs_name << "\n";
    if (!result.geoid_name.empty()) std::cout << "geoid: " << result.geoid_name << "\n";
    // The leading line feed moves off the progress line, which on a terminal ends without one.
    std::cout << "\n" << summary_sentence(t, result.flights.size(), result.total_events(), tagged, culled) << "\n";
    std::cout << fmt::format("done: {} flights, counts={}, {} events, {} photos tagged, {} culled (blurred, tagged anyway)",
                             result.flights.size(), counts_text(result.counts), result.total_events(), tagged, culled)
              << "\n";
    std::cout << "report: " << (result.report_html ? result.report_html->string() : std::string("(none)")) << "\n";
    if (result.kml_path) std::cout << "kml: " << result.kml_path->string() << "\n";
    // The result lines above are printed for a partial run too; only the status and the message on
    // standard error tell the two apart.
    if (result.complete()) return EXIT_COMPLETE;
    std::size_t flights = 0, outputs = 0, inputs = 0;
    for (const auto& n : result.notes) {
      flights += n.kind == JobNote::Kind::FLIGHT_SKIPPED ? 1 : 0;
      outputs += n.kind == JobNote::Kind::OUTPUT_FAILED ? 1 : 0;
      inputs += n.kind == JobNote::Kind::INPUT_CHANGED ? 1 : 0;
    }
    std::cerr << fmt::format("job not complete: flights not processed: {}, outputs not written: {}, inputs changed "
                             "while read: {} (listed in the report)",
                             flights, outputs, inputs)
              << "\n";
    return EXIT_INCOMPLETE;
  } catch (const std::exception& e) {
    std::cerr << platform::describe_failure(e) << "\n";
    return EXIT_JOB_ERROR;
  }
}

// Generates a flight with known truth, sends it through the same run_pipeline as a real job and
// compares the fixed positions with the truth. The command line options are ignored. An exception
// counts as a failure.
int run_selftest(const CliOptions&) {
  setup_logging_headless();
  try {
    // Declared first, so it is destroyed last and the files outlive everything that uses them. The
    // folder goes at the end of the try block, on an exception too.
    TempFolder tmp;
    const auto scenario = synthetic::generate(tmp.path() / "flight");
    FlightSpec spec;
    spec.name = "SELFTEST";
    spec.rover_obs = scenario.folder / "ROVER.obs";
    spec.base_obs = scenario.folder / "BASE.obs";
    spec.mrk_files = {scenario.folder / "FLIGHT_Timestamp.MRK"};
    // The scenario's own base position is given directly, so the result does not depend on an
    // approximate one from a file header.
    spec.base_marker_ecef = scenario.base_pos;
    MultiJob job;
    job.flights = {spec};
    job.nav_files = {scenario.folder / "BRDC.nav"};
    job.output_dir = tmp.path() / "out";
    job.project_name = "SELFTEST";
    job.engine.systems = "G";
    const MultiResult result = run_pipeline(job, default_translator());

    // at() throws when the pipeline returned no flight, and the handler below turns that into a
    // failed test.
    const FlightResult& f = result.flights.at(0);
    // At least 1, so that the division for the share is defined when there are no solutions.
    const std::size_t n = f.solutions.empty() ? 1 : f.solutions.size();
    const int fixed = f.counts ? (*f.counts)[SolutionStatus::FIXED] : 0;
    double sum = 0.0;
    int m = 0;
    for (const auto& s : f.solutions) {
      if (s.status != SolutionStatus::FIXED) continue;
      // The truth is looked up by time of week rounded to the millisecond, so a tiny
      // floating-point error in the epoch does not miss its entry: 1000.2000001 becomes 1000.2. A
      // fixed epoch without an entry is left out of the rms but still counts in the share.
      const double key = std::round(s.time.tow * 1000.0) / 1000.0;
      auto it = scenario.truth.find(key);
      if (it == scenario.truth.end()) continue;
      sum += (s.position - it->second).squaredNorm();
      ++m;
    }
    // The value -1 means that no epoch could be compared; the rms >= 0.0 test below then fails the
    // run, where a zero would have passed as a perfect result.
    const double rms = m ? std::sqrt(sum / m) : -1.0;
    const double share = static_cast<double>(fixed) / static_cast<double>(n);
    std::cout << fmt::format("selftest: epochs={} fixed={} ({:.1f}%) rms={:.2f} cm events={} report={}", n, fixed,
                             100.0 * share, rms * 100.0, f.events.size(),
                             result.report_html ? result.report_html->string() : std::string("(none)"))
              << "\n";
    // Both limits are strict, with the rms in metres: 950 fixed of 1000 epochs at 0.03 m pass,
    // while 900 of 1000 fail at any rms.
    const bool pass = share > 0.9 && rms >= 0.0 && rms < 0.05;
    std::cout << (pass ? "SELFTEST PASS" : "SELFTEST FAIL") << "\n";
    return pass ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

#if TRV_HAVE_UI
int run_desktop(int argc, char** argv) { return ui::run_application(argc, argv); }
#else
int run_desktop(int, char**) {
  std::cerr << "trevana: the desktop application is not available in this build; use --process FOLDER or --selftest\n";
  return 3;
}
#endif

int run_pool_worker(int argc, char** argv) {
  setup_logging_headless();
  // The tasks are registered before pool_worker_main takes over, because a worker is a process of
  // its own and does not share what another process registered.
  register_pipeline_tasks();
  return pipeline::pool_worker_main(argc, argv);
}

}  // namespace trv::app
