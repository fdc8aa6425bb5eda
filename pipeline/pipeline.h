// The multi-flight job: navigation data, raw rover conversion, one PPK solve per flight (in
// worker processes when there are several), event positioning, photo tagging and the stages
// after them, with one continuous progress value and cancellation by a false answer.
#pragma once

#include <functional>
#include <string>

#include "i18n/translator.h"
#include "ingest/flights.h"
#include "pipeline/exports.h"
#include "pipeline/job.h"
#include "rinex/nav.h"

namespace trv {

// Runs the job end to end. Cancellation is not an error: the result comes back with
// `cancelled` set. Every other failure ends the run with a trv::Error. The job is modified:
// per-flight mode is forced when LiDAR files exist, converted raw logs replace rover_obs.
MultiResult run_pipeline(MultiJob& job, Translator& translator, const PipelineProgress& progress = {});

// Optional collaborators a build may provide; unset ones leave their stage visibly absent.
struct PipelineHooks {
  RawRoverConverter raw_converter;  // decodes raw RTCM 3 rover logs
  int max_processes = 0;            // > 0 caps the worker processes (tests)
  std::string worker_executable;    // empty: this program itself
};
void set_pipeline_hooks(PipelineHooks hooks);

// Registers the worker-process tasks of the pipeline; a pool worker calls this before running.
void register_pipeline_tasks();

namespace detail {

// What one flight solve needs and gives back; plain values that cross process boundaries.
struct SolveInput {
  int index = 0;
  FlightSpec spec;
  NavData nav;
  EngineConfig engine;
  std::optional<AntexTable> antex;
  std::vector<std::filesystem::path> nav_files;
};

struct SolveOutput {
  int index = 0;
  FlightResult result;
  std::string base_marker_name, base_receiver, base_antenna;  // from the base file's header
  Vec3 base_pos = Vec3::Zero();                               // base antenna position used
  FlightPasses passes;                                        // the two passes before merging
};

using SolveSink = std::function<void(int index, double fraction, const StatusCounts& counts)>;

// Solves one flight (forward and backward pass, merged) in the calling thread.
SolveOutput _solve_flight_worker(const SolveInput& input, const SolveSink& sink);

std::string encode_solve_input(const SolveInput& input);
SolveInput decode_solve_input(const std::string& bytes);
std::string encode_solve_output(const SolveOutput& output);
SolveOutput decode_solve_output(const std::string& bytes);

}  // namespace detail
}  // namespace trv
