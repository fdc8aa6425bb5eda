/*
 * Runs run_pipeline on a synthetic flight and checks its solutions, notes, progress, photo copies,
 * preview, report and behaviour on cancel. The suite writes one scenario to a temporary folder;
 * flight() and job() build inputs from it, and tests give their jobs separate output folders. A
 * test steers a run in two ways: through set_pipeline_hooks, which is global and reset after each
 * test, and through the progress callback, where returning false cancels. The last block needs
 * TRV_TREVANA_EXE: it solves in real worker processes and looks them up in /proc.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <spdlog/sinks/ostream_sink.h>
#include <thread>

#include "core/error.h"
#include "core/log.h"
#include "i18n/translator.h"
#include "pipeline/pipeline.h"
#include "synthetic/photo_scene.h"
#include "synthetic/scenario.h"
#include "tests/photos/fixtures.h"

namespace trv {
namespace {
namespace fs = std::filesystem;

// The notes of a job without the ones about photos: the fixture's flights have trigger events
// but no photos, which the job rightly notes; the tests below look at the other notes.
std::vector<JobNote> job_notes(const MultiResult& r) {
  std::vector<JobNote> out;
  for (const JobNote& n : r.notes) {
    if (n.key != "job.photo_count_mismatch") out.push_back(n);
  }
  return out;
}

// The scenario is shared by the tests here and generated only once, so its files must stay
// unchanged; a test that needs to alter an input works on a copy.
class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("trv_pipeline_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    scenario_ = new synthetic::Scenario(synthetic::generate(root_ / "flight"));
  }
  static void TearDownTestSuite() {
    delete scenario_;
    fs::remove_all(root_);
  }
  // Hooks outlive the test that sets them, so they are reset here even when an assertion ended the
  // test early.
  void TearDown() override { set_pipeline_hooks({}); }

  // Returns a complete, solvable flight by value, which tests then spoil or extend: they drop the
  // base, swap the rover file or add photos. It has trigger events but no photos.
  static FlightSpec flight(const std::string& name) {
    FlightSpec spec;
    spec.name = name;
    spec.rover_obs = scenario_->folder / "ROVER.obs";
    spec.base_obs = scenario_->folder / "BASE.obs";
    spec.mrk_files = {scenario_->folder / "FLIGHT_Timestamp.MRK"};
    spec.base_marker_ecef = scenario_->base_pos;
    return spec;
  }
  // Only GPS is solved and the preview is off, which keeps the runs short; preview tests switch it
  // back on. The output folder is not created here.
  static MultiJob job(std::vector<FlightSpec> flights, const std::string& out) {
    MultiJob j;
    j.flights = std::move(flights);
    j.nav_files = {scenario_->folder / "BRDC.nav"};
    j.output_dir = root_ / out;
    j.engine.systems = "G";
    j.ortho_preview = false;
    return j;
  }
  // Root mean square of the 3D distance to the true track, over fixed epochs only. With no fixed
  // epoch it gives -1, which would pass an upper limit alone.
  static double fixed_rms(const FlightResult& f) {
    double sum = 0;
    int n = 0;
    for (const auto& s : f.solutions) {
      if (s.status != SolutionStatus::FIXED) continue;
      // The truth is keyed by time of week, so the time is rounded to the millisecond to hit the
      // key exactly: 18000.4999999 becomes 18000.5. An epoch without a true position makes at()
      // throw.
      sum += (s.position - scenario_->truth.at(std::round(s.time.tow * 1000) / 1000)).squaredNorm();
      ++n;
    }
    return n ? std::sqrt(sum / n) : -1;
  }

  static inline fs::path root_;
  static inline synthetic::Scenario* scenario_ = nullptr;
};

TEST_F(PipelineTest, OneFlightSolvesSequentiallyWithContinuousProgress) {
  MultiJob j = job({flight("A")}, "one");
  std::vector<std::pair<double, std::string>> reports;
  Translator tr("en");
  const MultiResult r = run_pipeline(j, tr, [&](double f, const ProgressInfo& info) {
    reports.emplace_back(f, info.stage);
    return true;
  });
  ASSERT_EQ(r.flights.size(), 1u);
  const FlightResult& f = r.flights[0];
  EXPECT_EQ(f.color, FLIGHT_COLORS[0]);
  ASSERT_EQ(f.solutions.size(), 241u);
  // 0.9 * 241 is 216.9, so at least 217 of the 241 epochs must be fixed.
  EXPECT_GT(r.counts[SolutionStatus::FIXED], 0.9 * 241);
  // Rules out the -1 that stands for no fixed epoch before the upper limit is tested.
  EXPECT_GE(fixed_rms(f), 0.0);
  EXPECT_LT(fixed_rms(f), 0.05);
  EXPECT_EQ(f.events.size(), 23u);
  EXPECT_EQ(f.base_file, "BASE.obs");
  EXPECT_EQ(r.total_events(), 23u);
  EXPECT_FALSE(r.cancelled);
  ASSERT_TRUE(r.report_html);
  EXPECT_EQ(*r.report_html, j.output_dir / "Trevana_Report.html");
  std::ifstream report(*r.report_html);
  // The buffer starts as zeros, so a report shorter than 200 bytes still leaves a valid string to
  // search.
  std::string head(200, '\0');
  report.read(head.data(), 200);
  EXPECT_NE(head.find("<html lang=\"en\">"), std::string::npos) << "the report speaks the translator's language";

  // Progress never goes back, the solve runs from 0.03 to 0.75 and the job ends at 1.
  double last = 0.0, ppk_max = 0.0;
  for (const auto& [frac, stage] : reports) {
    // The small allowance absorbs floating-point rounding between reports; a real step back fails.
    EXPECT_GE(frac, last - 1e-12) << stage;
    last = frac;
    if (stage == "ppk") ppk_max = std::max(ppk_max, frac);
  }
  EXPECT_NEAR(ppk_max, 0.75, 1e-9);
  EXPECT_EQ(reports.front().second, "nav");
  EXPECT_EQ(reports.back().second, "done");
  EXPECT_DOUBLE_EQ(reports.back().first, 1.0);
}

// Eleven flights go one past the point where the colours repeat: index 10 gets colour 0 again,
// while index 3 still has its own. Without a base nothing is solved, so the many flights cost
// little time, and the report is written all the same.
TEST_F(PipelineTest, FlightsWithoutBaseGiveColouredEmptyResults) {
  std::vector<FlightSpec> flights;
  for (int i = 0; i < 11; ++i) {
    FlightSpec f = flight("F" + std::to_string(i));
    f.base_obs.reset();
    flights.push_back(f);
  }
  MultiJob j = job(flights, "nobase");
  Translator tr("en");
  const MultiResult r = run_pipeline(j, tr);
  ASSERT_EQ(r.flights.size(), 11u);
  EXPECT_EQ(r.flights[10].color, FLIGHT_COLORS[0]);
  EXPECT_EQ(r.flights[3].color, FLIGHT_COLORS[3]);
  EXPECT_TRUE(r.flights[0].solutions.empty());
  EXPECT_EQ(r.counts.total(), 0);
  ASSERT_TRUE(r.report_html);
  EXPECT_TRUE(fs::is_regular_file(*r.report_html));
}

TEST_F(PipelineTest, AReportThatCannotBeWrittenEndsTheJob) {
  FlightSpec f = flight("F");
  f.base_obs.reset();
  MultiJob j = job({f}, "blocked");
  // The output folder's place is taken by a file, so the report's folder cannot be made.
  std::ofstream(j.output_dir) << "not a folder";
  Translator tr("en");
  // No flight here could be solved anyway, so the exception comes from the report and not from a
  // solve; a lost report is not reduced to a note.
  EXPECT_THROW(run_pipeline(j, tr), Error);
}

TEST_F(PipelineTest, CancelAtNavigationReturnsAtOnce) {
  MultiJob j = job({flight("A")}, "cancel");
  Translator tr("en");
  // Refusing the "nav" stage stops the job before any flight is taken up, hence the empty flight
  // list.
  const MultiResult r = run_pipeline(j, tr, [](double, const ProgressInfo& info) { return info.stage != "nav"; });
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.flights.empty());
}

TEST_F(PipelineTest, UnusableNavigationEndsTheJob) {
  const fs::path bad = root_ / "empty.nav";
  // A valid RINEX header with no records after it. The labels must begin at column 61, so the runs
  // of spaces are part of the format and may not be tidied.
  std::ofstream(bad) << "     3.04           N: GNSS NAV DATA    G: GPS              RINEX VERSION / TYPE\n"
                        "                                                            END OF HEADER\n";
  MultiJob j = job({flight("A")}, "badnav");
  // Replaces the good file that job() put in the list; adding to it would leave usable navigation
  // data.
  j.nav_files = {bad};
  Translator tr("en");
  // Caught by hand because both the raw message and its translations are checked; EXPECT_THROW
  // would see only the type.
  try {
    run_pipeline(j, tr);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no usable navigation data");
    // The key is rendered from the catalogue, not shown as a bare key.
    EXPECT_EQ(Translator("en").tr(e), "No usable navigation data");
    EXPECT_EQ(Translator("tr").tr(e), "Kullanılabilir navigasyon verisi yok");
  }
}

// Raw-log conversion problems come back as messages and only warn; what the conversion raises
// (an unreadable first trigger file, a converter failure other than a file or value error)
// ends the job instead of being swallowed.
TEST_F(PipelineTest, RaisedRawConversionErrorsEndTheJob) {
  // `want` is a piece of the expected message, which shows that the exception is the intended one
  // and not some other failure on the way.
  struct Case {
    const char* name;
    fs::path mrk;
    RawRoverConverter converter;
    const char* want;
  };
  const Case cases[] = {
      {"unreadable first trigger file", root_ / "no_such.MRK", {}, "no_such.MRK"},
      {"converter failure beyond file and value errors", scenario_->folder / "FLIGHT_Timestamp.MRK",
       [](const fs::path&, const fs::path&, const GPSTime&, const std::string&) -> std::size_t {
         // A logic_error is deliberately not the project's Error, which would be turned into a
         // note that skips the flight.
         throw std::logic_error("decoder state corrupted");
       },
       "decoder state corrupted"},
  };
  for (const Case& c : cases) {
    set_pipeline_hooks({.raw_converter = c.converter, .max_processes = 0, .worker_executable = {}});
    FlightSpec f = flight("RAW");
    f.base_obs.reset();  // nothing to solve: only the conversion matters
    // This log is not created: the second case's converter throws without opening it, and the
    // first is to fail on its trigger file.
    f.raw_rover = {root_ / "DJI_202606070500_001_PPKRAW.bin"};
    f.mrk_files = {c.mrk};
    MultiJob j = job({f}, "raw_error");
    Translator tr("en");
    try {
      run_pipeline(j, tr);
      // Unlike FAIL, this does not leave the test, so the remaining case still runs.
      ADD_FAILURE() << c.name << ": the job went on";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// A raw rover log that cannot be converted (empty, another day's stream) costs its own flight,
// named once with the converter's reason; the flight beside it is processed.
TEST_F(PipelineTest, AnUnusableRawLogSkipsOnlyItsFlight) {
  set_pipeline_hooks({.raw_converter =
                          [](const fs::path&, const fs::path&, const GPSTime&, const std::string&) -> std::size_t {
                        throw Error("no MSM observations decoded");
                      },
                      .max_processes = 1,
                      .worker_executable = {}});
  FlightSpec raw = flight("RAW");
  // With the observation file removed, the raw log is the flight's only rover data, so a failed
  // conversion leaves nothing to solve.
  raw.rover_obs.reset();
  raw.raw_rover = {root_ / "empty.bin"};
  // The file has to exist, though empty, so that the reason in the note is the converter's and not
  // a missing file.
  std::ofstream(root_ / "empty.bin").close();
  MultiJob j = job({raw, flight("GOOD")}, "raw_skip");
  Translator tr("en");
  const MultiResult r = run_pipeline(j, tr);
  ASSERT_EQ(r.flights.size(), 2u);
  EXPECT_TRUE(r.flights[0].solutions.empty());
  EXPECT_EQ(r.flights[1].solutions.size(), 241u);
  ASSERT_EQ(job_notes(r).size(), 1u);
  EXPECT_EQ(job_notes(r)[0].flight, "RAW");
  EXPECT_EQ(job_notes(r)[0].key, "job.raw_rover_failed");
  // Checks the whole sentence as a user reads it, with the file name and the converter's reason
  // filled in from the note's parameters.
  EXPECT_EQ(tr.tr(job_notes(r)[0].key, to_params(job_notes(r)[0].params)),
            "Raw rover log not usable: empty.bin: RTCM3 conversion failed: no MSM observations decoded; not "
            "processed");
  // The flight has its own field in the note, so its name in the message too would show it twice.
  EXPECT_EQ(job_notes(r)[0].message.find("RAW"), std::string::npos) << job_notes(r)[0].message;
  // A skipped flight makes the job incomplete, but the report is still written for the other one.
  EXPECT_FALSE(r.complete());
  EXPECT_TRUE(r.report_html);
}

// A rover file that grows while the job reads it (a copy still running, a logger still
// recording) is noticed and named; the job's outputs are then not complete.
TEST_F(PipelineTest, AnInputThatChangesDuringTheJobIsNamed) {
  const fs::path rover = root_ / "growing" / "ROVER.obs";
  fs::create_directories(rover.parent_path());
  // The test appends to this file, so it works on a copy; writing to the shared scenario would
  // change the input of other tests.
  fs::copy_file(scenario_->folder / "ROVER.obs", rover, fs::copy_options::overwrite_existing);
  FlightSpec f = flight("GROW");
  f.rover_obs = rover;
  MultiJob j = job({f}, "growing_out");
  Translator tr("en");
  bool grown = false;
  const MultiResult r = run_pipeline(j, tr, [&](double, const ProgressInfo& info) {
    // Waits for the solve stage, when the job has already taken up its inputs, and writes once
    // only, so that the size difference is known exactly.
    if (info.stage == "ppk" && !grown) {
      std::ofstream(rover, std::ios::app) << std::string(4096, ' ') << "\n";
      grown = true;
    }
    return true;
  });
  ASSERT_TRUE(grown);
  ASSERT_EQ(job_notes(r).size(), 1u);
  EXPECT_EQ(job_notes(r)[0].kind, JobNote::Kind::INPUT_CHANGED);
  EXPECT_EQ(job_notes(r)[0].flight, "GROW");
  EXPECT_EQ(job_notes(r)[0].params.at("file"), "ROVER.obs");
  // 4096 spaces and one line break make 4097 bytes: a file of 1000000 bytes before must be noted
  // as 1004097 after.
  EXPECT_EQ(std::stoull(job_notes(r)[0].params.at("after")), std::stoull(job_notes(r)[0].params.at("before")) + 4097);
  EXPECT_FALSE(r.complete());

  // Untouched inputs: a complete job with no note.
  MultiJob again = job({f}, "growing_out");
  // The file keeps its grown size, yet no note appears, because a change is judged within one job
  // and not against an earlier one.
  EXPECT_TRUE(run_pipeline(again, tr).complete());
}

// One solved flight: the progress of its solve names it, a navigation file that cannot be read
// is warned about once, and neither the report nor a track export is written through or over
// an entry that already holds its name (here a dangling link, which a free-name check misses).
TEST_F(PipelineTest, OneFlightNamesItselfWarnsOnceAndReplacesNothing) {
  MultiJob j = job({flight("A")}, "noreplace");
  // Added after the good file, so the job can still solve and only has to warn about this one.
  j.nav_files.push_back(root_ / "missing_brdc.nav");
  // The flight's folder must exist before a link can be placed in it; the job has to accept
  // folders that are already there.
  fs::create_directories(j.output_dir / "A");
  const fs::path report_target = root_ / "noreplace_report_target.html";
  const fs::path track_target = root_ / "noreplace_track_target.pos";
  // Neither target is ever created. fs::exists follows links and so reports false for both,
  // although the names are taken.
  fs::create_symlink(report_target, j.output_dir / "Trevana_Report.html");
  fs::create_symlink(track_target, j.output_dir / "A" / "A.pos");

  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_pattern("%v");
  const std::vector<std::string> names{"pipeline", "rinex.nav"};
  // The named loggers are shared by the process, so the sink must be taken off again below, before
  // `log`, which it refers to, goes out of scope.
  for (const auto& n : names) logger(n)->sinks().push_back(sink);
  std::vector<std::string> ppk_flights;
  Translator tr("en");
  const MultiResult r = run_pipeline(j, tr, [&](double, const ProgressInfo& info) {
    // Reports with counts are the ones that come from the solve itself. One without a flight is
    // stored as an empty name and so fails the comparison below.
    if (info.stage == "ppk" && info.counts) ppk_flights.push_back(info.flight.value_or(""));
    return true;
  });
  for (const auto& n : names) logger(n)->sinks().pop_back();

  ASSERT_FALSE(ppk_flights.empty());
  for (const auto& f : ppk_flights) EXPECT_EQ(f, "A");

  const std::string text = log.str();
  std::size_t warnings = 0;
  // Counts each mention of the file by searching on from just past the last hit, so a second
  // warning would raise the count to 2.
  for (std::size_t p = text.find("missing_brdc.nav"); p != std::string::npos; p = text.find("missing_brdc.nav", p + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << text;

  ASSERT_TRUE(r.report_html);
  // The taken name is kept and the report moves to the next one, with the suffix _2; the track
  // export below does the same.
  EXPECT_EQ(*r.report_html, j.output_dir / "Trevana_Report_2.html");
  EXPECT_TRUE(fs::is_symlink(j.output_dir / "Trevana_Report.html"));
  // Had the report been written through the link, its target would now exist.
  EXPECT_FALSE(fs::exists(report_target));
  ASSERT_FALSE(r.flights.at(0).exports.empty());
  EXPECT_EQ(r.flights[0].exports[0], j.output_dir / "A" / "A_2.pos");
  EXPECT_TRUE(fs::is_symlink(j.output_dir / "A" / "A.pos"));
  EXPECT_FALSE(fs::exists(track_target));
}

TEST_F(PipelineTest, CancelDuringTaggingFinishesThatFlightsCopies) {
  // 23 photos for the 23 events: equal counts pair them in time order.
  const fs::path photos = root_ / "photos_cancel";
  fs::create_directories(photos);
  FlightSpec a = flight("A");
  for (int i = 1; i <= 23; ++i) {
    test::JpegFixture jf;
    // EXIF times need two-digit seconds, so photo 7 gets 05:00:07. The rising times also fix the
    // order in which photos meet events.
    jf.date_time_original = "2026:06:07 05:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    const fs::path p = photos / ("DJI_" + std::to_string(1000 + i) + ".JPG");
    test::write_file(p, test::make_jpeg(jf));
    a.photos.push_back(p);
  }
  FlightSpec b = flight("B");
  // B has the same photos, so it would have copies to make if it were started; its missing folder
  // then shows that the cancel stopped it.
  b.photos = a.photos;
  set_pipeline_hooks({.raw_converter = {}, .max_processes = 1, .worker_executable = {}});
  MultiJob j = job({a, b}, "cancel_tag");
  Translator tr("en");
  int tag_reports = 0;
  const MultiResult r = run_pipeline(j, tr, [&](double, const ProgressInfo& info) {
    if (info.stage == "tag") ++tag_reports;
    // Refuses from the third tagged photo on. The flight in hand is still finished, so all 23
    // copies of A exist rather than three.
    return !(info.stage == "tag" && info.done.value_or(0) >= 3);
  });
  EXPECT_TRUE(r.cancelled);
  ASSERT_TRUE(r.tags);
  EXPECT_EQ(r.tags->tagged.size(), 23u);  // flight A completed, flight B never started
  EXPECT_EQ(r.flights.size(), 1u);
  // Photo 23 is named 1000 + 23, so this is the last copy of the flight, made well after the
  // cancel.
  EXPECT_TRUE(fs::exists(root_ / "cancel_tag" / "A" / "DJI_1023.JPG"));
  EXPECT_FALSE(fs::exists(root_ / "cancel_tag" / "B"));
}

// The preview stage on a real solve: rendered photos of the flight give a preview that the
// report embeds; the same photos damaged give none, one log line, and a report without the
// section.
TEST_F(PipelineTest, OrthoPreviewIsEmbeddedAndLeftOutWhenNoPhotoDecodes) {
  // The photos are rendered from the scenario's own events, so their content fits the solved
  // positions; at 160 x 120 pixels they decode quickly.
  const auto photos = synthetic::write_event_photos(
      *scenario_, root_ / "photos_preview", [](int seq) { return "DJI_" + std::to_string(1000 + seq) + ".JPG"; },
      [](double e, double n) { return synthetic::farmland(e, n); }, 160, 120);
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_pattern("%v");
  logger("pipeline")->sinks().push_back(sink);
  logger("ortho")->sinks().push_back(sink);
  // Both runs differ only in their output folder and in the state of the photo files, so any
  // difference in the result comes from the damage.
  const auto run = [&](const std::string& out) {
    FlightSpec a = flight("A");
    a.photos = photos;
    MultiJob j = job({a}, out);
    j.ortho_preview = true;
    Translator tr("en");
    return run_pipeline(j, tr, {});
  };
  const auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  const MultiResult good = run("preview_good");
  ASSERT_TRUE(good.report_html);
  const fs::path jpg = root_ / "preview_good" / "Trevana_Orto_Onizleme.jpg";
  EXPECT_TRUE(fs::exists(jpg));
  EXPECT_TRUE(fs::exists(root_ / "preview_good" / "Trevana_Orto_Onizleme.jgw"));
  EXPECT_NE(read(*good.report_html).find("data:image/jpeg;base64,"), std::string::npos);
  // The count in the log shows that no photo was dropped on the way, which the existence of the
  // preview file alone would not.
  EXPECT_NE(log.str().find("23 of 23 photos used"), std::string::npos) << log.str();

  for (const auto& p : photos) {
    auto bytes = test::read_file(p);
    // Half the bytes keep the metadata readable, so the photos still take part in the job and fail
    // only when their pixels are decoded.
    bytes.resize(bytes.size() / 2);  // header intact, image data cut
    test::write_file(p, bytes);
  }
  // Empties the captured text so that the last check sees only lines from the second run.
  log.str("");
  const MultiResult bad = run("preview_bad");
  // The sink refers to `log`, so it is detached from both loggers while that stream still exists.
  logger("pipeline")->sinks().pop_back();
  logger("ortho")->sinks().pop_back();
  ASSERT_TRUE(bad.report_html);
  EXPECT_FALSE(fs::exists(root_ / "preview_bad" / "Trevana_Orto_Onizleme.jpg"));
  const std::string html = read(*bad.report_html);
  EXPECT_EQ(html.find("data:image/jpeg;base64,"), std::string::npos);
  // The section's title must be gone as well, not just its image, or the report would show an
  // empty section.
  EXPECT_EQ(html.find("Orthomosaic Preview"), std::string::npos);
  EXPECT_NE(log.str().find("ortho preview: none made"), std::string::npos) << log.str();
}

// A cancel that arrives while the preview is being built (not at its first report) abandons
// it between photos: no preview file, no report, the tagged copies stay.
TEST_F(PipelineTest, CancelDuringThePreviewWritesNeitherPreviewNorReport) {
  const auto photos = synthetic::write_event_photos(
      *scenario_, root_ / "photos_preview_cancel", [](int seq) { return "DJI_" + std::to_string(1000 + seq) + ".JPG"; },
      [](double e, double n) { return synthetic::farmland(e, n); }, 160, 120);
  FlightSpec a = flight("A");
  a.photos = photos;
  MultiJob j = job({a}, "preview_cancel");
  j.ortho_preview = true;
  Translator tr("en");
  int preview_reports = 0;
  const MultiResult r = run_pipeline(j, tr, [&](double, const ProgressInfo& info) {
    if (info.stage != "preview") return true;
    // The first preview report makes the counter 1 and passes; the second makes it 2, and 2 < 2 is
    // false, so the job is cancelled inside the stage.
    return ++preview_reports < 2;  // the stage's own report passes; the first check inside it cancels
  });
  EXPECT_TRUE(r.cancelled);
  // Exactly two also means that no further preview report came after the refusal.
  EXPECT_EQ(preview_reports, 2);
  EXPECT_FALSE(r.report_html);
  ASSERT_TRUE(r.tags);
  // Tagging is complete before the preview starts, so this cancel costs none of the copies.
  EXPECT_EQ(r.tags->tagged.size(), photos.size());
  EXPECT_FALSE(fs::exists(root_ / "preview_cancel" / "Trevana_Orto_Onizleme.jpg"));
  // Searches the whole output tree, so a report under another name or a half-written .part file is
  // found too.
  for (const auto& e : fs::recursive_directory_iterator(root_ / "preview_cancel")) {
    EXPECT_NE(e.path().extension(), ".html") << e.path();
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
}

TEST_F(PipelineTest, CullPhotosPutsTheBlurredCopyInTheCulledFolderAndTagsTheRest) {
  // Three sharp aerial photos of one flight (the fourth of that folder shows a smooth scene
  // that a series of these would rightly cull as well).
  const fs::path dir = fs::path(TRV_SHARED_DATA_DIR) / "photos" / "mini2-macuil";
  const std::vector<fs::path> real = {dir / "Aerea1.JPG", dir / "Aerea3.JPG", dir / "Area2.JPG"};
  for (const auto& p : real)
    if (!fs::exists(p)) GTEST_SKIP() << "shared photos not available";

  // 23 photos for the 23 events, each a 400 x 300 piece of a real aerial photo; the twelfth
  // is the same piece as the eleventh, blurred.
  const fs::path photos = root_ / "photos_cull";
  fs::create_directories(photos);
  std::vector<test::RgbImage> sources;
  for (const auto& p : real) sources.push_back(test::decode_rgb(p));
  FlightSpec a = flight("A");
  test::RgbImage previous;
  for (int i = 1; i <= 23; ++i) {
    const test::RgbImage& src = sources[static_cast<std::size_t>(i) % sources.size()];
    // The remainder keeps the 400 x 300 piece inside the source, which must be larger than that.
    // For i = 11 the offsets are 1507 and 979 before the remainder, so neighbouring pieces show
    // different ground.
    test::RgbImage piece = test::crop(src, (i * 137) % (src.width - 400), (i * 89) % (src.height - 300), 400, 300);
    // Piece 12 replaces its own crop with a blurred copy of piece 11. The content is the same, so
    // only sharpness can set the two apart, and `previous` must still hold piece 11 here.
    if (i == 12) piece = test::box_blur(previous, 3, 2);
    previous = piece;
    test::JpegFixture jf;
    jf.width = piece.width;
    jf.height = piece.height;
    jf.rgb = piece.rgb;
    jf.date_time_original = "2026:06:07 05:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    const fs::path p = photos / ("DJI_" + std::to_string(1000 + i) + ".JPG");
    test::write_file(p, test::make_jpeg(jf));
    a.photos.push_back(p);
  }
  // Hashes taken before the run let the end of the test show that the originals were neither moved
  // nor rewritten.
  std::map<fs::path, std::string> before;
  for (const auto& p : a.photos) before[p] = test::sha256_file(p);

  MultiJob j = job({a}, "cull");
  j.quality_filter = true;
  Translator tr("en");
  // Starting values are the neutral ends for max and min: any screening report raises the first,
  // any tagging report lowers the second.
  double last_screen = 0.0, first_tag = 1.0;
  int screen_reports = 0;
  const MultiResult r = run_pipeline(j, tr, [&](double f, const ProgressInfo& info) {
    if (info.stage == "screen") {
      ++screen_reports;
      last_screen = std::max(last_screen, f);
    }
    if (info.stage == "tag") first_tag = std::min(first_tag, f);
    return true;
  });
  ASSERT_FALSE(r.cancelled);
  ASSERT_EQ(r.quality.size(), 23u);
  for (std::size_t i = 0; i < r.quality.size(); ++i) {
    EXPECT_EQ(r.quality[i].path, a.photos[i]);
    // Index 11 is the twelfth photo, the blurred one; it must be the only one rejected.
    EXPECT_EQ(r.quality[i].ok, i != 11) << a.photos[i] << " scored " << r.quality[i].blur_score.value_or(-1);
  }
  EXPECT_LT(*r.quality[11].blur_score, *r.quality[10].blur_score);
  EXPECT_EQ(screen_reports, 23);
  // One flight owns 0.75..0.97; screening its first 40 %, tagging the rest.
  EXPECT_NEAR(last_screen, 0.75 + 0.4 * 0.22, 1e-9);
  // Screening ends at 0.75 + 0.4 * 0.22 = 0.838. Even the first tagging report lies above that, so
  // the flight is screened completely before any copy is tagged.
  EXPECT_GT(first_tag, last_screen);

  ASSERT_TRUE(r.tags);
  EXPECT_EQ(r.tags->tagged.size(), 22u);
  ASSERT_EQ(r.tags->culled.size(), 1u);
  // Rejected copies go to a folder beside the output folder, named after it with a suffix, and
  // keep the flight's subfolder.
  const fs::path culled = root_ / "cull_ayiklanan" / "A" / "DJI_1012.JPG";
  EXPECT_EQ(r.tags->culled.front().first, culled);
  EXPECT_TRUE(fs::exists(culled));
  EXPECT_FALSE(fs::exists(root_ / "cull" / "A" / "DJI_1012.JPG"));
  // The sharp twin of the rejected photo must stay among the tagged copies.
  EXPECT_TRUE(fs::exists(root_ / "cull" / "A" / "DJI_1011.JPG"));
  EXPECT_TRUE(r.tags->skipped.empty());
  for (const auto& [p, hash] : before) EXPECT_EQ(test::sha256_file(p), hash) << p;
}

// A cancel during an in-process solve unwinds at the next epoch instead of after the solve.
TEST_F(PipelineTest, CancelDuringASequentialSolveStopsAtTheNextEpoch) {
  // One process keeps the solve in this one, where the callback's answer can reach it between two
  // epochs.
  set_pipeline_hooks({.raw_converter = {}, .max_processes = 1, .worker_executable = {}});
  MultiJob j = job({flight("A"), flight("B")}, "cancel_solve");
  Translator tr("en");
  int ppk_reports_after_cancel = 0;
  bool cancelled = false;
  const MultiResult r = run_pipeline(j, tr, [&](double f, const ProgressInfo& info) {
    // Reports without counts do not come from a running solve and are let through, so the cancel
    // falls in the middle of one.
    if (info.stage != "ppk" || info.counts == std::nullopt) return true;
    // Counting comes before the flag is set, so the report that triggers the cancel is not
    // counted; only a later one would be.
    if (cancelled) ++ppk_reports_after_cancel;
    // The solve covers 0.03 to 0.75 of the progress, so 0.1 is past its start and well before its
    // end.
    if (f > 0.1) cancelled = true;
    return !cancelled;
  });
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.flights.empty());
  EXPECT_EQ(ppk_reports_after_cancel, 0);
  EXPECT_FALSE(fs::exists(root_ / "cancel_solve" / "Trevana_Report.html"));
}

// Inputs and results cross to the workers in encoded form; a field lost there would silently
// change a parallel solve. Both records are encoded, decoded and compared.
TEST_F(PipelineTest, SolveRecordsSurviveTheProcessBoundary) {
  detail::SolveInput in;
  in.index = 3;
  in.spec = flight("X");
  // The space in the path shows that the encoding does not split values at blanks.
  in.spec.photos = {"/a/b c/DJI_0001.JPG"};
  in.engine.systems = "GE";
  in.nav_files = {"/x/BRDC.nav"};
  const auto back = detail::decode_solve_input(detail::encode_solve_input(in));
  EXPECT_EQ(back.index, 3);
  EXPECT_EQ(back.spec.name, "X");
  EXPECT_EQ(back.spec.photos, in.spec.photos);
  EXPECT_EQ(*back.spec.base_obs, *in.spec.base_obs);
  EXPECT_EQ(back.spec.base_marker_ecef, in.spec.base_marker_ecef);
  EXPECT_EQ(back.engine, in.engine);
  EXPECT_EQ(back.nav_files, in.nav_files);

  detail::SolveOutput out;
  out.index = 2;
  out.result.name = "X";
  out.result.solutions.push_back(SolutionEpoch::make(GPSTime{2422, 18000.5}, Vec3(1, 2, 3), SolutionStatus::FLOAT));
  out.result.counts = StatusCounts{{1, 2, 3, 4}};
  // Only one of the two overlaps is set, so the test covers an optional value that is present and
  // one that must come back empty.
  out.result.fwd_overlap = 0.5;
  out.base_pos = Vec3(4, 5, 6);
  const auto o = detail::decode_solve_output(detail::encode_solve_output(out));
  EXPECT_EQ(o.result.solutions.size(), 1u);
  EXPECT_EQ(o.result.solutions[0].position, Vec3(1, 2, 3));
  EXPECT_EQ(o.result.solutions[0].status, SolutionStatus::FLOAT);
  EXPECT_EQ(*o.result.counts, out.result.counts);
  EXPECT_EQ(*o.result.fwd_overlap, 0.5);
  EXPECT_FALSE(o.result.side_overlap);
  EXPECT_EQ(o.base_pos, Vec3(4, 5, 6));
}

// Worker processes are the real executable relaunched; these tests need it built.
#ifdef TRV_TREVANA_EXE
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Process folders have purely numeric names; other entries in /proc are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    // A process can vanish between the listing and this read; the stream then fails and the entry
    // is skipped.
    if (stat >> pid >> comm >> state >> ppid && ppid == self) out.push_back(std::stoi(pid));
  }
  return out;
}

bool has_children() { return !children().empty(); }

TEST_F(PipelineTest, TwoFlightsSolveInWorkerProcesses) {
  set_pipeline_hooks({.raw_converter = {}, .max_processes = 2, .worker_executable = TRV_TREVANA_EXE});
  MultiJob j = job({flight("A"), flight("B")}, "two");
  std::optional<int> parallel;
  Translator tr("en");
  const MultiResult r = run_pipeline(j, tr, [&](double, const ProgressInfo& info) {
    // Not every report carries the number, so the last one seen is kept.
    if (info.parallel) parallel = info.parallel;
    return true;
  });
  ASSERT_EQ(r.flights.size(), 2u);
  EXPECT_EQ(parallel.value_or(0), 2);
  for (const auto& f : r.flights) {
    EXPECT_EQ(f.solutions.size(), 241u) << f.name;
    EXPECT_LT(fixed_rms(f), 0.05) << f.name;
  }
  // Both flights have the same input, so the positions must be equal to the last bit, even though
  // each came back from its own process.
  EXPECT_EQ(r.flights[0].solutions[100].position, r.flights[1].solutions[100].position);
  EXPECT_FALSE(has_children());
}

// Flight B fails in its worker at once (its rover file is missing) while A is still solving:
// B is named with its own cause and skipped, A is solved to its end and reported.
TEST_F(PipelineTest, AFlightThatFailsInItsWorkerIsSkippedWithItsCause) {
  set_pipeline_hooks({.raw_converter = {}, .max_processes = 2, .worker_executable = TRV_TREVANA_EXE});
  FlightSpec b = flight("B");
  // This path is never created, so B fails as soon as its worker opens the file.
  b.rover_obs = root_ / "no_such_rover.obs";
  MultiJob j = job({flight("A"), b}, "first_failure");
  Translator tr("en");
  const MultiResult r = run_pipeline(j, tr);
  ASSERT_EQ(r.flights.size(), 2u);
  EXPECT_EQ(r.flights[0].solutions.size(), 241u);
  EXPECT_TRUE(r.flights[1].solutions.empty());
  ASSERT_EQ(job_notes(r).size(), 1u);
  // Copied, not bound by reference to the element: job_notes returns a temporary vector that is
  // gone after this line.
  const JobNote n = job_notes(r)[0];
  EXPECT_EQ(n.kind, JobNote::Kind::FLIGHT_SKIPPED);
  EXPECT_EQ(n.flight, "B");
  EXPECT_EQ(n.key, "job.solve_failed");
  // The error must name the file at fault; the word "stopped" would mean that B was reported as
  // broken off and not with its own cause.
  EXPECT_NE(n.params.at("error").find("no_such_rover.obs"), std::string::npos) << n.params.at("error");
  EXPECT_EQ(n.params.at("error").find("stopped"), std::string::npos);
  // rfind with position 0 tests only the start of the text, so a "B: " further on would not count.
  EXPECT_EQ(n.params.at("error").rfind("B: ", 0), std::string::npos) << "the flight is named once, by the note";
  EXPECT_FALSE(r.complete());
  ASSERT_TRUE(r.report_html);
  const std::string html = [&] {
    std::ifstream in(*r.report_html);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(html.find("Solving failed:"), std::string::npos);
  EXPECT_NE(html.find("<td>B</td>"), std::string::npos);
}

// A user's cancel must not wait for the longest running solve: the workers are killed.
TEST_F(PipelineTest, CancelDuringParallelSolveEndsAtOnceWithoutOrphans) {
  set_pipeline_hooks({.raw_converter = {}, .max_processes = 2, .worker_executable = TRV_TREVANA_EXE});
  MultiJob j = job({flight("A"), flight("B")}, "cancel_parallel");
  Translator tr("en");
  bool saw_workers = false;
  std::optional<std::chrono::steady_clock::time_point> cancel_time;
  const MultiResult r = run_pipeline(j, tr, [&](double, const ProgressInfo& info) {
    // Waits until a worker is really running; cancelling earlier would not test the killing. Once
    // the time is set, the short-circuit skips the search of /proc.
    if (info.stage == "ppk" && !cancel_time && has_children()) {
      saw_workers = true;
      cancel_time = std::chrono::steady_clock::now();
    }
    // False is returned from the very call that saw the workers, so the time measured below starts
    // at the cancel itself.
    return !cancel_time;
  });
  ASSERT_TRUE(saw_workers);
  // Measured after run_pipeline has returned, so the second includes ending both workers.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - *cancel_time).count(), 1.0);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.flights.empty());
  EXPECT_FALSE(has_children());
}

// A worker killed from outside (the system out of memory, a user) costs its own flight only.
TEST_F(PipelineTest, KilledWorkerSkipsItsFlightWithoutOrphans) {
  set_pipeline_hooks({.raw_converter = {}, .max_processes = 2, .worker_executable = TRV_TREVANA_EXE});
  MultiJob j = job({flight("A"), flight("B")}, "killed");
  bool killed = false;
  Translator tr("en");
  const MultiResult r = run_pipeline(j, tr, [&](double, const ProgressInfo& info) {
    if (info.stage == "ppk" && !killed) {
      // Kills only the first child found. Which flight it was solving is not known, so the checks
      // below count solved flights and do not name one.
      for (pid_t c : children()) {
        ::kill(c, SIGKILL);
        killed = true;
        break;
      }
    }
    return true;
  });
  ASSERT_TRUE(killed);
  ASSERT_EQ(job_notes(r).size(), 1u);
  EXPECT_EQ(job_notes(r)[0].kind, JobNote::Kind::FLIGHT_SKIPPED);
  // Signal 9 is SIGKILL, so the note gives the real way the worker ended.
  EXPECT_NE(job_notes(r)[0].params.at("error").find("killed by signal 9"), std::string::npos) << job_notes(r)[0].message;
  std::size_t solved = 0;
  // A flight without solutions counts as 0; exactly one must be left solved, which shows that the
  // other worker ran to its end.
  for (const auto& f : r.flights) solved += f.solutions.empty() ? 0 : 1;
  EXPECT_EQ(solved, 1u);
  EXPECT_TRUE(r.report_html);
  EXPECT_FALSE(has_children());
}
#endif

}  // namespace
}  // namespace trv
