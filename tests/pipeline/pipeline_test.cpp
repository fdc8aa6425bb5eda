#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/error.h"
#include "i18n/translator.h"
#include "pipeline/pipeline.h"
#include "synthetic/scenario.h"
#include "tests/photos/fixtures.h"

namespace trv {
namespace {
namespace fs = std::filesystem;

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
  void TearDown() override { set_pipeline_hooks({}); }

  static FlightSpec flight(const std::string& name) {
    FlightSpec spec;
    spec.name = name;
    spec.rover_obs = scenario_->folder / "ROVER.obs";
    spec.base_obs = scenario_->folder / "BASE.obs";
    spec.mrk_files = {scenario_->folder / "FLIGHT_Timestamp.MRK"};
    spec.base_marker_ecef = scenario_->base_pos;
    return spec;
  }
  static MultiJob job(std::vector<FlightSpec> flights, const std::string& out) {
    MultiJob j;
    j.flights = std::move(flights);
    j.nav_files = {scenario_->folder / "BRDC.nav"};
    j.output_dir = root_ / out;
    j.engine.systems = "G";
    j.ortho_preview = false;
    return j;
  }
  static double fixed_rms(const FlightResult& f) {
    double sum = 0;
    int n = 0;
    for (const auto& s : f.solutions) {
      if (s.status != SolutionStatus::FIXED) continue;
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
  EXPECT_GT(r.counts[SolutionStatus::FIXED], 0.9 * 241);
  EXPECT_GE(fixed_rms(f), 0.0);
  EXPECT_LT(fixed_rms(f), 0.05);
  EXPECT_EQ(f.events.size(), 23u);
  EXPECT_EQ(f.base_file, "BASE.obs");
  EXPECT_EQ(r.total_events(), 23u);
  EXPECT_FALSE(r.cancelled);
  ASSERT_TRUE(r.report_html);
  EXPECT_EQ(*r.report_html, j.output_dir / "Trevana_Report.html");
  std::ifstream report(*r.report_html);
  std::string head(200, '\0');
  report.read(head.data(), 200);
  EXPECT_NE(head.find("<html lang=\"en\">"), std::string::npos) << "the report speaks the translator's language";

  // Progress never goes back, the solve runs from 0.03 to 0.75 and the job ends at 1.
  double last = 0.0, ppk_max = 0.0;
  for (const auto& [frac, stage] : reports) {
    EXPECT_GE(frac, last - 1e-12) << stage;
    last = frac;
    if (stage == "ppk") ppk_max = std::max(ppk_max, frac);
  }
  EXPECT_NEAR(ppk_max, 0.75, 1e-9);
  EXPECT_EQ(reports.front().second, "nav");
  EXPECT_EQ(reports.back().second, "done");
  EXPECT_DOUBLE_EQ(reports.back().first, 1.0);
}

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
  EXPECT_THROW(run_pipeline(j, tr), Error);
}

TEST_F(PipelineTest, CancelAtNavigationReturnsAtOnce) {
  MultiJob j = job({flight("A")}, "cancel");
  Translator tr("en");
  const MultiResult r = run_pipeline(j, tr, [](double, const ProgressInfo& info) { return info.stage != "nav"; });
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.flights.empty());
}

TEST_F(PipelineTest, UnusableNavigationEndsTheJob) {
  const fs::path bad = root_ / "empty.nav";
  std::ofstream(bad) << "     3.04           N: GNSS NAV DATA    G: GPS              RINEX VERSION / TYPE\n"
                        "                                                            END OF HEADER\n";
  MultiJob j = job({flight("A")}, "badnav");
  j.nav_files = {bad};
  Translator tr("en");
  try {
    run_pipeline(j, tr);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no usable navigation data");
  }
}

TEST_F(PipelineTest, CancelDuringTaggingFinishesThatFlightsCopies) {
  // 23 photos for the 23 events: equal counts pair them in time order.
  const fs::path photos = root_ / "photos_cancel";
  fs::create_directories(photos);
  FlightSpec a = flight("A");
  for (int i = 1; i <= 23; ++i) {
    test::JpegFixture jf;
    jf.date_time_original = "2026:06:07 05:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    const fs::path p = photos / ("DJI_" + std::to_string(1000 + i) + ".JPG");
    test::write_file(p, test::make_jpeg(jf));
    a.photos.push_back(p);
  }
  FlightSpec b = flight("B");
  b.photos = a.photos;
  set_pipeline_hooks({.raw_converter = {}, .max_processes = 1, .worker_executable = {}});
  MultiJob j = job({a, b}, "cancel_tag");
  Translator tr("en");
  int tag_reports = 0;
  const MultiResult r = run_pipeline(j, tr, [&](double, const ProgressInfo& info) {
    if (info.stage == "tag") ++tag_reports;
    return !(info.stage == "tag" && info.done.value_or(0) >= 3);
  });
  EXPECT_TRUE(r.cancelled);
  ASSERT_TRUE(r.tags);
  EXPECT_EQ(r.tags->tagged.size(), 23u);  // flight A completed, flight B never started
  EXPECT_EQ(r.flights.size(), 1u);
  EXPECT_TRUE(fs::exists(root_ / "cancel_tag" / "A" / "DJI_1023.JPG"));
  EXPECT_FALSE(fs::exists(root_ / "cancel_tag" / "B"));
}

// A cancel during an in-process solve unwinds at the next epoch instead of after the solve.
TEST_F(PipelineTest, CancelDuringASequentialSolveStopsAtTheNextEpoch) {
  set_pipeline_hooks({.raw_converter = {}, .max_processes = 1, .worker_executable = {}});
  MultiJob j = job({flight("A"), flight("B")}, "cancel_solve");
  Translator tr("en");
  int ppk_reports_after_cancel = 0;
  bool cancelled = false;
  const MultiResult r = run_pipeline(j, tr, [&](double f, const ProgressInfo& info) {
    if (info.stage != "ppk" || info.counts == std::nullopt) return true;
    if (cancelled) ++ppk_reports_after_cancel;
    if (f > 0.1) cancelled = true;
    return !cancelled;
  });
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.flights.empty());
  EXPECT_EQ(ppk_reports_after_cancel, 0);
  EXPECT_FALSE(fs::exists(root_ / "cancel_solve" / "Trevana_Report.html"));
}

TEST_F(PipelineTest, SolveRecordsSurviveTheProcessBoundary) {
  detail::SolveInput in;
  in.index = 3;
  in.spec = flight("X");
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
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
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
    if (info.parallel) parallel = info.parallel;
    return true;
  });
  ASSERT_EQ(r.flights.size(), 2u);
  EXPECT_EQ(parallel.value_or(0), 2);
  for (const auto& f : r.flights) {
    EXPECT_EQ(f.solutions.size(), 241u) << f.name;
    EXPECT_LT(fixed_rms(f), 0.05) << f.name;
  }
  EXPECT_EQ(r.flights[0].solutions[100].position, r.flights[1].solutions[100].position);
  EXPECT_FALSE(has_children());
}

// A user's cancel must not wait for the longest running solve: the workers are killed.
TEST_F(PipelineTest, CancelDuringParallelSolveEndsAtOnceWithoutOrphans) {
  set_pipeline_hooks({.raw_converter = {}, .max_processes = 2, .worker_executable = TRV_TREVANA_EXE});
  MultiJob j = job({flight("A"), flight("B")}, "cancel_parallel");
  Translator tr("en");
  bool saw_workers = false;
  std::optional<std::chrono::steady_clock::time_point> cancel_time;
  const MultiResult r = run_pipeline(j, tr, [&](double, const ProgressInfo& info) {
    if (info.stage == "ppk" && !cancel_time && has_children()) {
      saw_workers = true;
      cancel_time = std::chrono::steady_clock::now();
    }
    return !cancel_time;
  });
  ASSERT_TRUE(saw_workers);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - *cancel_time).count(), 1.0);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.flights.empty());
  EXPECT_FALSE(has_children());
}

TEST_F(PipelineTest, KilledWorkerBecomesAJobErrorWithoutOrphans) {
  set_pipeline_hooks({.raw_converter = {}, .max_processes = 2, .worker_executable = TRV_TREVANA_EXE});
  MultiJob j = job({flight("A"), flight("B")}, "killed");
  bool killed = false;
  std::chrono::steady_clock::time_point kill_time;
  Translator tr("en");
  try {
    run_pipeline(j, tr, [&](double, const ProgressInfo& info) {
      if (info.stage == "ppk" && !killed) {
        for (pid_t c : children()) {
          ::kill(c, SIGKILL);
          killed = true;
          kill_time = std::chrono::steady_clock::now();
          break;
        }
      }
      return true;
    });
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_TRUE(killed);
    EXPECT_NE(std::string(e.what()).find("killed by signal 9"), std::string::npos) << e.what();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - kill_time).count(), 1.0);
  }
  EXPECT_FALSE(has_children());
}
#endif

}  // namespace
}  // namespace trv
