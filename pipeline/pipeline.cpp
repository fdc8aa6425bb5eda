#include "pipeline/pipeline.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/array.hpp>
#include <cereal/types/common.hpp>
#include <cereal/types/utility.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <chrono>
#include <fmt/format.h>
#include <new>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "core/geoid.h"
#include "core/hardware.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "core/platform.h"
#include "crs/crs.h"
#include "mark/mrk.h"
#include "pipeline/kml_export.h"
#include "pipeline/metrics.h"
#include "pipeline/ortho_preview.h"
#include "pipeline/process_pool.h"
#include "pipeline/report_card.h"
#include "photos/tagging.h"
#include "ppk/antenna.h"
#include "ppk/engine.h"
#include "ppk/fwdbwd.h"
#include "report/report.h"
#include "rinex/obs_reader.h"
#include "rinex/rtcm.h"

namespace trv {
namespace fs = std::filesystem;

// Paths travel as UTF-8 text.
template <class Archive>
void serialize_path(Archive& ar, fs::path& p) {
  std::string s = p.string();
  ar(s);
  p = fs::path(s);
}

template <class Archive>
void serialize_paths(Archive& ar, std::vector<fs::path>& v) {
  std::vector<std::string> s;
  for (const auto& p : v) s.push_back(p.string());
  ar(s);
  v.assign(s.begin(), s.end());
}

template <class Archive>
void serialize_opt_path(Archive& ar, std::optional<fs::path>& p) {
  std::optional<std::string> s;
  if (p) s = p->string();
  ar(s);
  if (s) p = fs::path(*s); else p.reset();
}

template <class Archive>
void serialize(Archive& ar, FlightSpec& f) {
  ar(f.name);
  serialize_opt_path(ar, f.rover_obs);
  serialize_opt_path(ar, f.base_obs);
  serialize_vec3(ar, f.base_marker_ecef);
  serialize_vec3(ar, f.base_antenna_hen);
  serialize_paths(ar, f.mrk_files);
  serialize_paths(ar, f.photos);
  ar(f.base_marker_name, f.base_receiver, f.base_antenna, f.rover_antenna);
  serialize_paths(ar, f.raw_rover);
  ar(f.lidar_sets);
}

namespace detail {

template <class Archive>
void serialize(Archive& ar, SolveInput& in) {
  ar(in.index, in.spec, in.nav, in.engine, in.antex);
  serialize_paths(ar, in.nav_files);
}

template <class Archive>
void serialize(Archive& ar, SolveOutput& out) {
  ar(out.index, out.result, out.base_marker_name, out.base_receiver, out.base_antenna);
  serialize_vec3(ar, out.base_pos);
  ar(out.passes);
}

namespace {
template <class T>
std::string encode(const T& value) {
  std::ostringstream os(std::ios::binary);
  {
    cereal::BinaryOutputArchive ar(os);
    ar(const_cast<T&>(value));
  }
  return std::move(os).str();
}
template <class T>
T decode(const std::string& bytes) {
  std::istringstream is(bytes, std::ios::binary);
  cereal::BinaryInputArchive ar(is);
  T value;
  ar(value);
  return value;
}
}  // namespace

std::string encode_solve_input(const SolveInput& input) { return encode(input); }
SolveInput decode_solve_input(const std::string& bytes) { return decode<SolveInput>(bytes); }
std::string encode_solve_output(const SolveOutput& output) { return encode(output); }
SolveOutput decode_solve_output(const std::string& bytes) { return decode<SolveOutput>(bytes); }

SolveOutput _solve_flight_worker(const SolveInput& input, const SolveSink& sink) {
  auto log = logger("pipeline.solve");
  const FlightSpec& spec = input.spec;
  SolveOutput out;
  out.index = input.index;
  out.result.name = spec.name;
  out.result.color = flight_color(static_cast<std::size_t>(input.index));
  if (!spec.base_obs) return out;
  if (!spec.rover_obs) throw Error(spec.name + ": no rover observation file");

  // A navigation file named like the base or rover file (BASE.26O with BASE.26N) belongs to
  // this flight and is preferred over the pooled data.
  const NavData* nav = &input.nav;
  NavData own;
  std::vector<fs::path> own_files;
  for (const auto& p : input.nav_files) {
    const auto stem = p.stem();
    if (stem == spec.base_obs->stem() || stem == spec.rover_obs->stem()) own_files.push_back(p);
  }
  if (!own_files.empty()) {
    try {
      own = read_nav_files(own_files);
      if (own.satellite_count() > 0) nav = &own;
    } catch (const std::exception&) {
      // The pooled data stays in use.
    }
  }

  // The header's approximate position is the antenna position already: the antenna delta is
  // not added again (that would shift the base by the pole height).
  out.base_pos = spec.base_marker_ecef;

  ObsReader base_reader(*spec.base_obs);
  ObsReader rover_reader(*spec.rover_obs);
  GlonassChannelMap channels = nav->glonass_fcn_map();
  for (const auto& [id, fcn] : base_reader.header().glonass_fcn) {
    if (auto sat = SatId::parse(id, 'R')) channels[*sat] = fcn;
  }

  const AntennaCorrection calibration = input.antex ? make_antenna_correction(*input.antex) : AntennaCorrection{};
  PPKEngine engine(*nav, out.base_pos, input.engine, channels, calibration, spec.rover_antenna, spec.base_antenna);
  std::vector<EpochObs> rovers = rover_reader.read_all();
  // Only the part of the base recording around the flight is needed; a day-long base file
  // need not sit in memory whole.
  std::vector<EpochObs> bases;
  if (!rovers.empty()) {
    bases = base_reader.read_all(rovers.front().time.add_seconds(-120.0), rovers.back().time.add_seconds(120.0));
  }
  const double base_interval = base_reader.header().interval.value_or(1.0);

  auto progress = [&](double fraction, const StatusCounts& counts, const SolutionEpoch&) {
    if (sink) sink(input.index, fraction, counts);
    return true;
  };
  auto [forward, backward] =
      engine._run_forward_backward_sequential(rovers, bases, base_interval, rovers.size(), progress);
  out.result.solutions = merge_passes(forward, backward);
  out.result.pass_agreement = pass_agreement(forward, backward);
  out.passes = {solution_arrays(forward), solution_arrays(backward)};
  StatusCounts counts;
  for (const auto& s : out.result.solutions) ++counts[s.status];
  out.result.counts = counts;

  out.base_marker_name = base_reader.header().marker_name;
  out.base_receiver = base_reader.header().receiver_type;
  out.base_antenna = base_reader.header().antenna_type;
  if (!rovers.empty()) out.result.logging_min = (rovers.back().time - rovers.front().time) / 60.0;
  out.result.diagnostics = collect_diagnostics(rovers, out.result.solutions, *nav, out.base_pos, input.engine.systems);
  log->info("{}: {} epochs, fixed {} float {} single {} none {}", spec.name, out.result.solutions.size(),
            counts[SolutionStatus::FIXED], counts[SolutionStatus::FLOAT], counts[SolutionStatus::SINGLE],
            counts[SolutionStatus::NONE]);
  return out;
}

}  // namespace detail

namespace {

using detail::SolveInput;
using detail::SolveOutput;

struct Cancelled {};

std::mutex g_hooks_mutex;
PipelineHooks g_hooks;

PipelineHooks hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

constexpr const char* kSolveTask = "solve_flight";

std::string encode_progress(double fraction, const StatusCounts& counts) {
  std::string bytes(8 + 4 * 4, '\0');
  std::memcpy(bytes.data(), &fraction, 8);
  for (int i = 0; i < 4; ++i) {
    const std::int32_t n = counts.n[static_cast<std::size_t>(i)];
    std::memcpy(bytes.data() + 8 + 4 * i, &n, 4);
  }
  return bytes;
}

bool decode_progress(std::string_view bytes, double& fraction, StatusCounts& counts) {
  if (bytes.size() != 24) return false;
  std::memcpy(&fraction, bytes.data(), 8);
  for (int i = 0; i < 4; ++i) {
    std::int32_t n = 0;
    std::memcpy(&n, bytes.data() + 8 + 4 * i, 4);
    counts.n[static_cast<std::size_t>(i)] = n;
  }
  return true;
}

class Run {
 public:
  Run(MultiJob& job, Translator& tr, const PipelineProgress& progress)
      : job_(job), tr_(tr), progress_(progress), start_(Clock::now()), stage_start_(start_) {}

  MultiResult execute() {
    // The marker says "a job is writing here" only while this job runs: it goes whether the
    // job finishes, is cancelled or fails; only a kill leaves it for the next job to find.
    struct Release {
      Run& run;
      ~Release() { release_output_folder(run.claim_); }
    } release{*this};
    result_.notes = job_.skipped_flights;
    try {
      execute_stages();
    } catch (const Cancelled&) {
      result_.cancelled = true;
      // Flights are positioned ahead of the photo stage; a cancel there keeps only the flights
      // whose photo stage had begun, as if the others had never been reached.
      if (result_.flights.size() > flights_begun_) {
        result_.flights.resize(flights_begun_);
        result_.counts = StatusCounts{};
        for (const auto& f : result_.flights) {
          const StatusCounts c = f.counts.value_or(StatusCounts{});
          for (std::size_t k = 0; k < 4; ++k) result_.counts.n[k] += c.n[k];
        }
      }
      if (any_tagging_) {
        tags_.output_dir = job_.output_dir;
        result_.tags = tags_;
      }
    }
    return std::move(result_);
  }

 private:
  void execute_stages();
  using Clock = std::chrono::steady_clock;

  void report(double fraction, ProgressInfo info) {
    if (!progress_) return;
    if (progress_(std::clamp(fraction, 0.0, 1.0), info) == false) throw Cancelled{};
  }
  void stage_done(const char* name) {
    const auto now = Clock::now();
    const double stage = std::chrono::duration<double>(now - stage_start_).count();
    const double total = std::chrono::duration<double>(now - start_).count();
    log_->info("stage {:<8} {:7.1f} s  (total {:7.1f} s)", name, stage, total);
    stage_start_ = now;
  }

  void prepare_frame();
  void choose_default_crs();
  // Keeps a note for the report and the exit status and logs it as a warning.
  void note(JobNote::Kind kind, const std::string& flight, std::string key, std::map<std::string, std::string> params,
            const std::string& message) {
    log_->warn("{}", flight.empty() ? message : flight + ": " + message);
    result_.notes.push_back({kind, flight, std::move(key), std::move(params), message});
  }

  void note_trigger_file(const std::string& flight, const fs::path& mrk, const MrkReadStats& stats);
  void claim_output_folder();
  void stamp_inputs();
  void check_inputs_unchanged();
  void read_navigation();
  void convert_raw_logs();
  std::vector<SolveOutput> solve();
  void position_flight(std::size_t i, const SolveOutput* solved);
  void finish_flight(std::size_t i, const SolveOutput* solved);
  void start_environment();
  void write_report();
  void save_report_card();

  MultiJob& job_;
  Translator& tr_;
  const PipelineProgress& progress_;
  Clock::time_point start_, stage_start_;
  std::shared_ptr<spdlog::logger> log_ = logger("pipeline");
  MultiResult result_;
  NavData nav_;
  std::shared_ptr<const GeoidModel> geoid_;
  // The job's output system and geoid: each PROJ operation is prepared once here and used for
  // every camera and epoch of every flight.
  std::optional<GeoidHeights> heights_;
  std::optional<CrsTransform> crs_;
  TagResult tags_;
  std::set<std::string> used_names_;
  bool any_tagging_ = false;
  std::size_t flights_begun_ = 0;     // flights whose photo stage has begun
  OutputFolderClaim claim_;           // this job's marker in the output folder
  std::map<std::size_t, std::string> conversion_errors_;  // flight index -> why its raw log failed
  // Size and modification time of every GNSS and trigger input when the job started.
  struct InputStamp {
    fs::path path;
    std::size_t flight = 0;
    std::uintmax_t size = 0;
    fs::file_time_type mtime;
  };
  std::vector<InputStamp> stamps_;
  online::EnvFetch env_fetch_;        // runs beside photo tagging
  std::optional<EnvData> env_;        // the flight window's environment, when fetched
};

// An unknown system or an unusable geoid grid ends the job before any work.
void Run::prepare_frame() {
  std::string choice = job_.geoid;
  if (choice.empty() && job_.apply_tg20) choice = "tg20";
  if (!choice.empty()) {
    heights_ = GeoidHeights::from_choice(choice);
    if (heights_) {
      log_->info("geoid: {}", heights_->name());
    } else {
      log_->warn("geoid {}: grid not available; heights stay ellipsoidal", choice);
    }
  }
  if (!job_.crs.empty()) crs_.emplace(job_.crs);
}

// Without a chosen system the survey's own place picks it: the first solved flight's base.
void Run::choose_default_crs() {
  std::optional<Geodetic> place;
  for (const auto& f : result_.flights) {
    if (f.counts && f.base_ecef.norm() > 1.0e6) {
      place = ecef_to_geodetic(f.base_ecef);
      break;
    }
  }
  if (!place) return;
  if (!crs_) {
    const std::string code = default_crs_code(place->lat_deg(), place->lon_deg());
    try {
      crs_.emplace(code);
    } catch (const std::exception& e) {
      log_->warn("output system {} unusable: {}; exports stay in WGS 84", code, e.what());
      return;
    }
  }
  const CrsDescription& d = crs_->description();
  if (!crs_->in_area(place->lat_deg(), place->lon_deg())) {
    log_->warn("the survey lies outside the area of use of {} ({})", d.code, d.area ? d.area->name : "");
  }
  log_->info("output system: {} {}", d.code, d.name);
}

void Run::claim_output_folder() {
  const fs::path culled_root = job_.output_dir.parent_path() / (job_.output_dir.filename().string() + "_ayiklanan");
  claim_ = trv::claim_output_folder(job_.output_dir, {culled_root});
  for (const auto& earlier : claim_.unfinished) {
    note(JobNote::Kind::WARNING, "", "job.unfinished_earlier",
         {{"pid", std::to_string(earlier.pid)}, {"started", earlier.started}},
         fmt::format("the output folder holds the outputs of an earlier job that did not finish (process {}, "
                     "started {}); files with numbered names (_2, _3, ...) beside them may be second copies",
                     earlier.pid, earlier.started));
  }
  for (const auto& other : claim_.running) {
    note(JobNote::Kind::WARNING, "", "job.other_running",
         {{"pid", std::to_string(other.pid)}, {"host", other.host}, {"started", other.started}},
         fmt::format("another job is writing into the output folder (process {} on {}, started {}); this job's "
                     "outputs get numbered names beside its outputs",
                     other.pid, other.host, other.started));
  }
  if (claim_.removed_temporaries > 0) {
    log_->info("removed {} temporary file(s) left by the unfinished job(s)", claim_.removed_temporaries);
  }
}

void Run::stamp_inputs() {
  std::set<fs::path> seen;
  for (std::size_t i = 0; i < job_.flights.size(); ++i) {
    const FlightSpec& f = job_.flights[i];
    std::vector<fs::path> files = f.mrk_files;
    files.insert(files.end(), f.raw_rover.begin(), f.raw_rover.end());
    if (f.rover_obs) files.push_back(*f.rover_obs);
    if (f.base_obs) files.push_back(*f.base_obs);
    for (const auto& p : files) {
      if (!seen.insert(p).second) continue;
      std::error_code e1, e2;
      const auto size = fs::file_size(p, e1);
      const auto mtime = fs::last_write_time(p, e2);
      if (!e1 && !e2) stamps_.push_back({p, i, size, mtime});
    }
  }
}

// An input that changed while the job ran was probably still being written (a copy in
// progress, a logger still recording): what was read of it may be incomplete.
void Run::check_inputs_unchanged() {
  for (const auto& s : stamps_) {
    std::error_code e1, e2;
    const auto size = fs::file_size(s.path, e1);
    const auto mtime = fs::last_write_time(s.path, e2);
    if (!e1 && !e2 && size == s.size && mtime == s.mtime) continue;
    const std::string name = s.path.filename().string();
    const std::string now = e1 ? std::string("gone") : std::to_string(size);
    note(JobNote::Kind::INPUT_CHANGED, job_.flights[s.flight].name, "job.input_changed",
         {{"file", name}, {"before", std::to_string(s.size)}, {"after", now}},
         fmt::format("{} changed while the job was reading it (size {} bytes at the start, {} now); it was probably "
                     "still being written: process the flight again once the file is complete",
                     name, s.size, now));
  }
}

void Run::note_trigger_file(const std::string& flight, const fs::path& mrk, const MrkReadStats& stats) {
  const std::string name = mrk.filename().string();
  if (stats.bytes == 0) {
    note(JobNote::Kind::WARNING, flight, "job.mrk_empty", {{"file", name}},
         name + ": the trigger file is empty; no photo can be matched to an exposure");
  } else if (stats.events == 0) {
    note(JobNote::Kind::WARNING, flight, "job.mrk_no_events", {{"file", name}, {"lines", std::to_string(stats.lines)}},
         fmt::format("{}: none of its {} lines is a trigger event line; is it a trigger file?", name, stats.lines));
  } else if (stats.rejected > 0) {
    note(JobNote::Kind::WARNING, flight, "job.mrk_bad_lines",
         {{"file", name}, {"bad", std::to_string(stats.rejected)}, {"lines", std::to_string(stats.lines)}},
         fmt::format("{}: {} of {} line(s) are not trigger event lines and were left out", name, stats.rejected,
                     stats.lines));
  }
}

void Run::read_navigation() {
  const int n = static_cast<int>(job_.nav_files.size());
  report(0.0, {.stage = "nav", .done = 0, .total = n});
  nav_ = read_nav_files(job_.nav_files, [&](std::size_t i, std::size_t total) {
    report(0.0, {.stage = "nav", .done = static_cast<int>(i), .total = static_cast<int>(total)});
  });
  for (const auto& w : nav_.warnings) log_->warn(w);
  if (nav_.satellite_count() == 0) {
    throw Error("pipeline.no_nav", {}, "no usable navigation data");
  }
  stage_done("nav");
}

void Run::convert_raw_logs() {
  RawRoverConverter converter = hooks().raw_converter;
  if (!converter) {
    converter = [](const fs::path& log, const fs::path& out, const GPSTime& t, const std::string& marker) {
      return convert_rtk_to_rinex(log, out, t, marker);
    };
  }
  for (auto& f : job_.flights) {
    if (f.raw_rover.empty()) continue;
    const fs::path cache = job_.output_dir / RTCM_CACHE_NAME;
    // Conversion problems come back as messages; what is raised (an unreadable first trigger
    // file, a converter failure other than a file or value error) ends the job.
    auto conv = convert_raw_rover_paths(f.raw_rover, f.mrk_files, f.name, cache, f.rover_obs.has_value(), converter);
    if (conv.error) {
      // Without a rover file of its own the flight is skipped, and the skip names this cause.
      if (f.rover_obs) log_->warn("{}: {}", f.name, *conv.error);
      conversion_errors_[static_cast<std::size_t>(&f - job_.flights.data())] = *conv.error;
    } else if (conv.converted) {
      f.rover_obs = conv.converted->path;
      f.rover_antenna = conv.converted->header ? conv.converted->header->antenna_type : std::string{};
    }
  }
  stage_done("rtcm");
}

std::vector<SolveOutput> Run::solve() {
  // A flight that cannot be solved is skipped with its reason; the others go on.
  std::vector<SolveInput> inputs;
  for (std::size_t i = 0; i < job_.flights.size(); ++i) {
    const FlightSpec& f = job_.flights[i];
    if (!f.base_obs) {
      note(JobNote::Kind::FLIGHT_SKIPPED, f.name, "job.no_base", {}, "no base station recording; not processed");
      continue;
    }
    if (!f.rover_obs) {
      if (auto it = conversion_errors_.find(i); it != conversion_errors_.end()) {
        note(JobNote::Kind::FLIGHT_SKIPPED, f.name, "job.raw_rover_failed", {{"error", it->second}},
             "raw rover log not usable: " + it->second + "; not processed");
      } else if (!f.raw_rover.empty()) {
        // Logs of a kind the conversion does not take (only a camera payload's .bin, or a LiDAR
        // payload's .rtk): the file is there, so saying "no rover file" alone would mislead.
        std::string names;
        for (const auto& p : f.raw_rover) names += (names.empty() ? "" : ", ") + p.filename().string();
        note(JobNote::Kind::FLIGHT_SKIPPED, f.name, "job.raw_rover_unused", {{"files", names}},
             "no rover observation file, and the raw rover log(s) " + names +
                 " are not converted (only a .bin or .rtk log is); not processed");
      } else {
        note(JobNote::Kind::FLIGHT_SKIPPED, f.name, "job.no_rover", {},
             "no rover observation file or usable raw rover log; not processed");
      }
      continue;
    }
    inputs.push_back(SolveInput{static_cast<int>(i), f, {}, job_.engine, job_.antex, job_.nav_files});
  }
  std::vector<SolveOutput> outputs;
  if (inputs.empty()) return outputs;

  const auto h = hooks();
  unsigned cpus = std::thread::hardware_concurrency();
  int parallel = std::max(1, std::min(static_cast<int>(inputs.size()), cpus == 0 ? 4 : static_cast<int>(cpus)));
  if (h.max_processes > 0) parallel = std::min(parallel, h.max_processes);

  if (inputs.size() > 1 && parallel > 1) {
    report(0.03, {.stage = "ppk", .total = static_cast<int>(inputs.size()), .parallel = parallel});
    std::vector<pipeline::PoolTask> tasks;
    for (auto& in : inputs) {
      in.nav = nav_;
      tasks.push_back({kSolveTask, detail::encode_solve_input(in)});
      in.nav = NavData{};
    }
    std::map<int, double> fractions;
    for (const auto& in : inputs) fractions[in.index] = 0.0;
    StatusCounts last_counts;
    std::string last_flight;  // the flight whose counts are shown
    bool cancel = false;
    pipeline::PoolOptions opts;
    opts.parallelism = parallel;
    opts.executable = h.worker_executable;
    opts.kill_running_on_stop = true;  // a cancel ends the job now, not after the longest solve
    opts.keep_going = true;            // one flight's failure does not stop the others
    const auto run = pipeline::run_in_processes(tasks, opts, [&](int task, std::string_view bytes) {
      if (task >= 0) {
        double f = 0.0;
        if (static_cast<std::size_t>(task) < inputs.size() && decode_progress(bytes, f, last_counts)) {
          const SolveInput& in = inputs[static_cast<std::size_t>(task)];
          fractions[in.index] = f;
          last_flight = in.spec.name;
        }
      }
      double mean = 0.0;
      for (const auto& [_, f] : fractions) mean += f;
      mean /= static_cast<double>(fractions.size());
      ProgressInfo info{.stage = "ppk", .counts = last_counts};
      if (!last_flight.empty()) info.flight = last_flight;
      if (progress_ && progress_(std::clamp(0.03 + 0.72 * mean, 0.0, 1.0), info) == false) {
        cancel = true;
        return false;
      }
      return true;
    });
    if (!run.error.empty()) throw Error("pipeline.pool_failed", {{"error", run.error}}, run.error);
    if (cancel || run.stopped) throw Cancelled{};
    for (std::size_t k = 0; k < run.outcomes.size(); ++k) {
      const auto& o = run.outcomes[k];
      if (o.ok) {
        outputs.push_back(detail::decode_solve_output(o.bytes));
        continue;
      }
      note(JobNote::Kind::FLIGHT_SKIPPED, job_.flights[static_cast<std::size_t>(inputs[k].index)].name,
           "job.solve_failed", {{"error", o.bytes}}, "solving failed: " + o.bytes + "; not processed");
    }
  } else {
    for (auto& in : inputs) {
      in.nav = nav_;
      // A cancel unwinds out of the solve at the next epoch; nothing has been written yet.
      try {
        outputs.push_back(detail::_solve_flight_worker(in, [&](int, double f, const StatusCounts& counts) {
          report(0.03 + 0.72 * f, {.stage = "ppk", .counts = counts, .flight = in.spec.name});
        }));
      } catch (const std::exception& e) {
        const std::string why = platform::describe_failure(e);
        note(JobNote::Kind::FLIGHT_SKIPPED, in.spec.name, "job.solve_failed", {{"error", why}},
             "solving failed: " + why + "; not processed");
      }
      in.nav = NavData{};
    }
  }
  return outputs;
}

// Trigger events, base fields and metrics of one flight; appends its result.
void Run::position_flight(std::size_t i, const SolveOutput* solved) {
  const FlightSpec& spec = job_.flights[i];
  if (!solved) {
    FlightResult empty;
    empty.name = spec.name;
    empty.color = flight_color(i);
    result_.flights.push_back(std::move(empty));
    return;
  }
  FlightResult r = solved->result;
  const StatusCounts counts = r.counts.value_or(StatusCounts{});
  for (int k = 0; k < 4; ++k) result_.counts.n[static_cast<std::size_t>(k)] += counts.n[static_cast<std::size_t>(k)];

  std::vector<TriggerEvent> events;
  const std::optional<int> week = r.solutions.empty() ? 0 : r.solutions.front().time.week;
  for (const auto& mrk : spec.mrk_files) {
    MrkReadStats stats;
    auto part = read_mrk(mrk, week, &stats);
    note_trigger_file(spec.name, mrk, stats);
    events.insert(events.end(), part.begin(), part.end());
  }
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  r.events = solve_events(r.solutions, events, nullptr);
  if (heights_) {
    for (auto& e : r.events) e.height_ortho = heights_->orthometric(e.lat, e.lon, e.height_ell);
  }

  r.base_ecef = solved->base_pos;
  // The chosen geoid, else the TG20 grid when it is there (the report shows the base's height).
  const Geodetic base_g = ecef_to_geodetic(solved->base_pos);
  if (heights_) {
    r.base_ortho = heights_->orthometric(base_g.lat_deg(), base_g.lon_deg(), base_g.height);
  } else if (geoid_) {
    r.base_ortho = geoid_->orthometric(base_g.lat_deg(), base_g.lon_deg(), base_g.height);
  }
  r.base_marker_name = !spec.base_marker_name.empty() ? spec.base_marker_name : solved->base_marker_name;
  r.base_receiver = spec.base_receiver;
  r.base_antenna = spec.base_antenna;
  r.base_file = spec.base_obs ? spec.base_obs->filename().string() : std::string{};
  r.base_antenna_height = spec.base_antenna_hen.x();
  double pdop_sum = 0.0;
  int pdop_n = 0;
  for (const auto& s : r.solutions) {
    if (s.pdop > 0) {
      pdop_sum += s.pdop;
      ++pdop_n;
    }
  }
  r.mean_pdop = pdop_n ? pdop_sum / pdop_n : 0.0;
  compute_flight_metrics(r, r.base_ecef);
  result_.flights.push_back(std::move(r));
}

// Photos and LiDAR of one positioned flight.
void Run::finish_flight(std::size_t i, const SolveOutput* solved) {
  flights_begun_ = i + 1;
  if (!solved) return;
  const FlightSpec& spec = job_.flights[i];
  const std::size_t n = std::max<std::size_t>(1, job_.flights.size());
  const double lo = 0.75 + 0.22 * static_cast<double>(i) / static_cast<double>(n);
  const double hi = 0.75 + 0.22 * static_cast<double>(i + 1) / static_cast<double>(n);
  const std::vector<EventSolution> flight_events = result_.flights[i].events;

  // Screening (first 40 % of the flight's slice): a cancel lets the series finish, then unwinds.
  bool cancel = false;
  const bool screening = job_.quality_filter && !spec.photos.empty();
  std::vector<PhotoQuality> quality;
  if (screening) {
    auto screen_progress = [&](int done, int total) {
      if (cancel || !progress_) return !cancel;
      const double f = lo + 0.4 * (hi - lo) * static_cast<double>(done) / std::max(total, 1);
      if (progress_(std::clamp(f, 0.0, 1.0), {.stage = "screen", .done = done, .total = total, .flight = spec.name}) ==
          false) {
        cancel = true;
      }
      return !cancel;
    };
    quality = screen_photos(spec.photos, job_.blur_floor, BLUR_RELATIVE_FRACTION, screen_progress);
    result_.quality.insert(result_.quality.end(), quality.begin(), quality.end());
    if (cancel) throw Cancelled{};
  }

  // Photos that cannot belong to these exposures are said in the notes, not only seen later
  // as a short count: a different number of photos and exposures, or camera times far from
  // the flight (another day's folder, an unset camera clock).
  // A LiDAR flight without photos is normal; a camera flight without them is not.
  const bool camera_flight = !spec.photos.empty() || spec.lidar_sets.empty();
  if (camera_flight && !spec.mrk_files.empty() && !flight_events.empty() && spec.photos.size() != flight_events.size()) {
    note(JobNote::Kind::WARNING, spec.name, "job.photo_count_mismatch",
         {{"events", std::to_string(flight_events.size())}, {"photos", std::to_string(spec.photos.size())}},
         fmt::format("{} exposures in the trigger files, {} photos", flight_events.size(), spec.photos.size()));
  }
  if (const auto& sol = result_.flights[i].solutions; !spec.photos.empty() && !sol.empty()) {
    const double first = utc_seconds(sol.front().time), last = utc_seconds(sol.back().time);
    const CaptureWindowCheck window = check_capture_window(spec.photos, first, last);
    if (window.outside) {
      const std::string photos = minute_span(*window.first, *window.last);
      const std::string flight = minute_span(first, last) + " UTC";
      note(JobNote::Kind::WARNING, spec.name, "job.photo_time_outside", {{"photos", photos}, {"flight", flight}},
           "photo capture times " + photos + " lie far outside the flight " + flight);
    }
  }

  // Tagging: a cancel during it lets this flight's copies finish, then unwinds.
  const fs::path out_dir = job_.separate_by_flight ? job_.output_dir / spec.name : job_.output_dir;
  const fs::path culled_root = job_.output_dir.parent_path() / (job_.output_dir.filename().string() + "_ayiklanan");
  const fs::path culled_dir = job_.separate_by_flight ? culled_root / spec.name : culled_root;
  auto tag_progress = [&](int done, int total) {
    if (cancel || !progress_) return !cancel;
    const double h = screening ? 0.4 : 0.0;
    const double f = lo + (h + (1.0 - h) * static_cast<double>(done) / std::max(total, 1)) * (hi - lo);
    if (progress_(std::clamp(f, 0.0, 1.0), {.stage = "tag", .done = done, .total = total, .flight = spec.name}) == false) {
      cancel = true;
    }
    return !cancel;
  };
  TagResult tag_result;
  if (!spec.photos.empty()) {
    TagOptions options;
    options.progress = tag_progress;
    if (screening) options.quality = &quality;
    if (!job_.separate_by_flight) {
      options.used_names = &used_names_;
      options.name_prefix = spec.name;
    }
    options.culled_dir = culled_dir;
    if (heights_) options.geoid = heights_->name();
    try {
      tag_result = tag_photos(spec.photos, flight_events, out_dir, options);
    } catch (const std::exception& e) {
      // The flight's folder cannot be made (a file in its place, no permission): none of its
      // copies is written, which the report and the exit status say; the other flights go on.
      const std::string why = platform::describe_failure(e);
      note(JobNote::Kind::OUTPUT_FAILED, spec.name, "job.output_failed",
           {{"file", out_dir.filename().string()}, {"error", why}},
           "geotagged copies not written: " + why);
      for (const auto& photo : spec.photos) tag_result.skipped.emplace_back(photo, TAG_FAILED);
    }
    const TagResult& t = tag_result;
    any_tagging_ = true;
    tags_.tagged.insert(tags_.tagged.end(), t.tagged.begin(), t.tagged.end());
    tags_.culled.insert(tags_.culled.end(), t.culled.begin(), t.culled.end());
    tags_.skipped.insert(tags_.skipped.end(), t.skipped.begin(), t.skipped.end());
    tags_.sources.insert(t.sources.begin(), t.sources.end());
    for (const auto& [photo, error] : t.copy_errors) {
      note(JobNote::Kind::OUTPUT_FAILED, spec.name, "job.output_failed",
           {{"file", photo.filename().string()}, {"error", error}},
           "geotagged copy of " + photo.filename().string() + " not written: " + error);
    }
  }
  if (cancel) throw Cancelled{};
  {
    std::vector<PhotoEvent> copies = tag_result.tagged;
    copies.insert(copies.end(), tag_result.culled.begin(), tag_result.culled.end());
    FlightResult& fr = result_.flights[i];
    const ExportFrame frame{crs_ ? &*crs_ : nullptr, heights_ ? &*heights_ : nullptr};
    std::vector<ExportFailure> failures;
    fr.exports = write_flight_exports(out_dir, spec.name, fr.solutions, &solved->passes, fr.events, copies, frame, &failures);
    for (const auto& f : failures) {
      note(JobNote::Kind::OUTPUT_FAILED, spec.name, "job.output_failed",
           {{"file", f.path.filename().string()}, {"error", f.reason}},
           f.path.filename().string() + " not written: " + f.reason);
    }
  }

  // LiDAR: always into the flight's own folder; one failed set does not stop the others.
  if (!spec.lidar_sets.empty() && !result_.flights[i].solutions.empty()) {
    report(hi, {.stage = "lidar", .flight = spec.name});
    FlightResult& fr = result_.flights[i];
    const SolutionArrays arrays = solution_arrays(fr.solutions);
    for (const auto& set : spec.lidar_sets) {
      try {
        fr.lidar.push_back(geotag_lidar(set, arrays.t, arrays.ecef, arrays.status, job_.output_dir / spec.name, true,
                                        arrays.std_enu));
      } catch (const std::exception& e) {
        note(JobNote::Kind::OUTPUT_FAILED, spec.name, "job.output_failed",
             {{"file", set.stem}, {"error", platform::describe_failure(e)}},
             "LiDAR set " + set.stem + " not corrected: " + platform::describe_failure(e));
        nlohmann::ordered_json failed;
        failed["stem"] = set.stem;
        failed["error"] = e.what();
        fr.lidar.push_back(std::move(failed));
      }
    }
  }
}

// The environment is asked for as soon as every flight is positioned, on a thread of its own:
// photo tagging, usually the longest stage after the solve, hides the network's answer time,
// and an unreachable service costs the job nothing. Without a solved camera event nothing is
// asked at all.
void Run::start_environment() {
  try {
    const auto query = env_query(result_.flights);
    if (!query) return;
    const online::ServiceAddresses services = online::service_addresses();
    // Switched off by the user: the report simply goes without the section, no warning.
    if (!services.enabled) return;
    env_fetch_.start(services, query->first.first, query->first.second, query->second);
  } catch (const std::exception& e) {
    log_->warn(tr_.tr("env.failed"));
    log_->debug("{}", e.what());
  }
}

// Optional: nothing here can fail the job.
void Run::save_report_card() {
  auto log = logger("telemetri");
  try {
    const nlohmann::ordered_json card =
        job_karne(result_.flights, result_.counts, tags_.tagged.size(), env_, heights_ && heights_->name() == "TG20");
    const fs::path pool = online::save_pool(card);
    log->info("report card saved to the pool: {}", pool.filename().string());
    const nlohmann::ordered_json sent = online::upload(card);
    if (sent.value("tamam", false)) {
      log->info("report card sent (code {})", sent.value("kod", 0));
    } else {
      log->debug("report card not sent: {}",
                 sent.contains("neden") ? sent["neden"].get<std::string>() : fmt::format("kod {}", sent.value("kod", 0)));
    }
  } catch (const std::exception& e) {
    log->warn(tr_.tr("env.card_failed"));
    log->debug("{}", e.what());
  }
}

// The report is not an optional stage: a failure to write it ends the job.
void Run::write_report() {
  std::vector<FlightReport> flights = build_report_inputs(std::span<const FlightResult>(result_.flights));
  // The photos are the job's, not the solve's: results and job flights share their order.
  for (std::size_t i = 0; i < flights.size() && i < job_.flights.size(); ++i) {
    flights[i].photo_count = job_.flights[i].photos.size();
  }
  ReportExtras extras;
  if (heights_) extras.tg20_name = heights_->name();
  if (crs_) extras.crs_text = crs_->description().code + " \u2014 " + crs_->description().name;
  extras.tagged_count = tags_.tagged.size();
  extras.culled_count = tags_.culled.size();
  for (const auto& [photo, reason] : tags_.skipped) extras.skipped.push_back({photo.filename().string(), reason});
  // The preview is optional: whatever goes wrong is logged in one line and the report goes
  // on without it.
  if (!job_.ortho_preview) {
    log_->info("ortho preview: skipped (turned off)");
  } else {
    report(0.98, {.stage = "preview"});
    // The preview reads every photo again and may take as long as the tagging: a cancel is
    // asked for between photos (from its worker threads, a few times a second at most) and
    // abandons it before anything is written.
    std::mutex asked;
    bool stopped = false;
    auto last = Clock::now() - std::chrono::seconds(1);  // the first photo asks at once
    const auto stop = [&] {
      std::lock_guard lock(asked);
      const auto now = Clock::now();
      if (stopped || !progress_ || now - last < std::chrono::milliseconds(200)) return stopped;
      last = now;
      stopped = progress_(0.98, {.stage = "preview"}) == false;
      return stopped;
    };
    try {
      extras.preview_path = build_ortho_preview(flights, job_.flights, job_.output_dir / ORTHO_PREVIEW_FILE_NAME,
                                                ORTHO_MAX_DIM, 0, ORTHO_JPEG_QUALITY, stop);
    } catch (const std::exception& e) {
      note(JobNote::Kind::OUTPUT_FAILED, "", "job.output_failed",
           {{"file", ORTHO_PREVIEW_FILE_NAME}, {"error", platform::describe_failure(e)}},
           std::string("ortho preview failed: ") + platform::describe_failure(e));
    }
    if (stopped) throw Cancelled{};
  }
  stage_done("preview");
  report(0.99, {.stage = "report"});
  extras.duration_s = std::chrono::duration<double>(Clock::now() - start_).count();
  extras.env = env_;
  for (const auto& n : result_.notes) {
    extras.job_notes.push_back({n.flight, n.key, n.params, n.incomplete()});
  }
  // Written under a temporary name, then moved to a free name without replacing anything.
  result_.report_html = write_new_output(job_.output_dir / REPORT_FILE_NAME, [&](const fs::path& tmp) {
    build_report(flights, {job_.project_name, job_.engine}, tr_, tmp, extras);
  });
  log_->info("report: {}", result_.report_html->string());
}

void Run::execute_stages() {
  detect();  // logs the machine snapshot
  claim_output_folder();
  stamp_inputs();
  if (std::any_of(job_.flights.begin(), job_.flights.end(), [](const auto& f) { return !f.lidar_sets.empty(); })) {
    job_.separate_by_flight = true;
  }
  prepare_frame();
  read_navigation();
  convert_raw_logs();
  geoid_ = load_bundled_geoid();

  std::vector<SolveOutput> outputs = solve();
  std::map<int, const SolveOutput*> by_index;
  for (const auto& o : outputs) by_index[o.index] = &o;
  stage_done("ppk");

  auto solved_output = [&](std::size_t i) -> const SolveOutput* {
    auto it = by_index.find(static_cast<int>(i));
    return it == by_index.end() ? nullptr : it->second;
  };
  for (std::size_t i = 0; i < job_.flights.size(); ++i) position_flight(i, solved_output(i));
  choose_default_crs();
  if (crs_) {
    result_.crs_code = crs_->description().code;
    result_.crs_name = crs_->description().name;
  }
  if (heights_) result_.geoid_name = heights_->name();
  start_environment();
  for (std::size_t i = 0; i < job_.flights.size(); ++i) finish_flight(i, solved_output(i));
  if (any_tagging_) {
    tags_.output_dir = job_.output_dir;
    result_.tags = tags_;
  }
  env_ = env_fetch_.get();
  check_inputs_unchanged();
  stage_done("finish");

  write_report();
  stage_done("report");
  save_report_card();
  stage_done("telemetri");
  if (job_.kml) {
    // Optional: a failure is logged and the job goes on.
    try {
      result_.kml_path = write_job_kml(job_, result_.flights, tr_);
    } catch (const std::exception& e) {
      note(JobNote::Kind::OUTPUT_FAILED, "", "job.output_failed", {{"file", "KML"}, {"error", platform::describe_failure(e)}},
           std::string("KML export failed: ") + platform::describe_failure(e));
    }
  }
  stage_done("kml");
  // Everything is written: a cancel this late changes nothing.
  if (progress_) progress_(1.0, {.stage = "done"});
}

}  // namespace

void set_pipeline_hooks(PipelineHooks h) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(h);
}

void register_pipeline_tasks() {
  pipeline::register_task_handler(kSolveTask, [](const std::string& payload, pipeline::ProgressSink& sink) {
    const SolveInput input = detail::decode_solve_input(payload);
    const SolveOutput out = detail::_solve_flight_worker(
        input, [&](int, double f, const StatusCounts& counts) { sink.put(encode_progress(f, counts)); });
    return detail::encode_solve_output(out);
  });
}

MultiResult run_pipeline(MultiJob& job, Translator& translator, const PipelineProgress& progress) {
  const auto t0 = std::chrono::steady_clock::now();
  Run run(job, translator, progress);
  MultiResult result = run.execute();
  result.duration_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return result;
}

}  // namespace trv
