#include "photos/tagging.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "core/hardware.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "core/platform.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

auto tag_log() { return logger("photos.tag"); }

constexpr double kWeekSeconds = 604800.0;

// Event instants on one continuous scale. Only seconds of week are kept, so a flight that
// crosses the end of a GPS week would otherwise see its last events sorted before its first.
std::vector<double> continuous_tows(const std::vector<EventSolution>& events) {
  std::vector<double> t(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) t[i] = events[i].time_tow;
  if (t.empty()) return t;
  const auto [lo, hi] = std::minmax_element(t.begin(), t.end());
  if (*hi - *lo > kWeekSeconds / 2) {
    for (double& x : t)
      if (x < kWeekSeconds / 2) x += kWeekSeconds;
  }
  return t;
}

bool is_jpeg_name(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".jpg" || ext == ".jpeg";
}

// A destination that neither exists nor is reserved; for copies that get a sidecar, the
// sidecar name must be free too, so that neither file of the pair overwrites anything.
fs::path choose_destination(const fs::path& wanted, std::set<fs::path>& reserved) {
  fs::path p = unique_path(wanted, &reserved);
  if (is_jpeg_name(p)) return p;
  std::error_code ec;
  for (;;) {
    fs::path sidecar = p;
    sidecar += ".xmp";
    if (!fs::exists(sidecar, ec)) return p;
    p = unique_path(wanted, &reserved);  // the taken name stays reserved, so the next one differs
  }
}

}  // namespace

namespace detail {

void _run_pool(std::size_t n, int workers, const std::function<void(std::size_t)>& fn) {
  const std::size_t threads = std::min<std::size_t>(n, static_cast<std::size_t>(std::max(1, workers)));
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // An exception must not leave a worker thread (that ends the process): the first one stops
  // the others from taking new items and is rethrown here once all have finished. Threads the
  // system refuses to start leave the work to those already running.
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::exception_ptr failed;
  auto work = [&] {
    try {
      for (std::size_t i = next++; i < n; i = next++) fn(i);
    } catch (...) {
      next = n;
      const std::lock_guard lock(failed_mutex);
      if (!failed) failed = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    try {
      for (std::size_t w = 0; w < threads; ++w) pool.emplace_back(work);
    } catch (const std::system_error&) {
      if (pool.empty()) throw;
    }
  }
  if (failed) std::rethrow_exception(failed);
}

std::optional<double> capture_seconds(const fs::path& photo) {
  const auto t = read_capture_time(photo);
  if (!t) return std::nullopt;
  return static_cast<double>(t->time_since_epoch().count()) / 1e6;
}

MatchResult _match_with_times(const std::vector<fs::path>& photos, const std::vector<std::optional<double>>& secs,
                              const std::vector<EventSolution>& events, double tolerance) {
  MatchResult out;
  const std::vector<double> tow = continuous_tows(events);
  std::vector<std::size_t> ev(events.size());
  std::iota(ev.begin(), ev.end(), 0);
  std::stable_sort(ev.begin(), ev.end(), [&](std::size_t a, std::size_t b) { return tow[a] < tow[b]; });

  std::vector<std::size_t> ph(photos.size());
  std::iota(ph.begin(), ph.end(), 0);

  if (photos.size() == events.size()) {
    // Same count: time order pairs them; photos without a time go last, by name.
    std::stable_sort(ph.begin(), ph.end(), [&](std::size_t a, std::size_t b) {
      if (secs[a].has_value() != secs[b].has_value()) return secs[a].has_value();
      if (secs[a] && *secs[a] != *secs[b]) return *secs[a] < *secs[b];
      return photos[a].filename() < photos[b].filename();
    });
    for (std::size_t i = 0; i < ph.size(); ++i) out.matched.emplace_back(photos[ph[i]], events[ev[i]]);
    return out;
  }

  std::vector<std::size_t> timed;
  for (std::size_t i : ph) {
    if (secs[i]) {
      timed.push_back(i);
    } else {
      out.skipped.emplace_back(photos[i], PHOTO_NO_EXIF_TIME);
    }
  }
  if (timed.empty() || ev.empty()) {
    for (std::size_t i : timed) out.skipped.emplace_back(photos[i], PHOTO_UNMATCHED);
    return out;
  }
  std::stable_sort(timed.begin(), timed.end(), [&](std::size_t a, std::size_t b) { return *secs[a] < *secs[b]; });

  std::vector<double> sorted_tow(ev.size());
  for (std::size_t k = 0; k < ev.size(); ++k) sorted_tow[k] = tow[ev[k]];

  // Greedy pairing at a clock offset: each photo in time order takes the nearest free event
  // strictly within the tolerance (the earlier one on equal distance). `pick[i]` is the index
  // into the sorted events, or -1.
  struct Pairing {
    std::vector<std::ptrdiff_t> pick;
    std::size_t matches = 0;
    double residual = 0.0;  // sum of |event - target| over the matches (s)
  };
  auto pair_at = [&](double offset) {
    Pairing p;
    p.pick.assign(timed.size(), -1);
    std::vector<bool> taken(sorted_tow.size(), false);
    for (std::size_t t = 0; t < timed.size(); ++t) {
      const double target = *secs[timed[t]] - offset;
      auto k = static_cast<std::size_t>(
          std::lower_bound(sorted_tow.begin(), sorted_tow.end(), target - tolerance) - sorted_tow.begin());
      std::ptrdiff_t best = -1;
      double best_d = tolerance;
      for (; k < sorted_tow.size() && sorted_tow[k] - target < tolerance; ++k) {
        const double d = std::fabs(sorted_tow[k] - target);
        if (!taken[k] && d < best_d) {
          best = static_cast<std::ptrdiff_t>(k);
          best_d = d;
        }
      }
      if (best >= 0) {
        taken[static_cast<std::size_t>(best)] = true;
        p.pick[t] = best;
        ++p.matches;
        p.residual += best_d;
      }
    }
    return p;
  };
  // The clock offset of a pairing of the i-th photo with the (i + shift)-th event: the median
  // of the differences (for an even count the upper middle value).
  auto offset_for_shift = [&](std::ptrdiff_t shift) -> std::optional<double> {
    std::vector<double> diffs;
    for (std::size_t i = 0; i < timed.size(); ++i) {
      const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) + shift;
      if (k < 0 || k >= static_cast<std::ptrdiff_t>(ev.size())) continue;
      diffs.push_back(*secs[timed[i]] - tow[ev[static_cast<std::size_t>(k)]]);
    }
    if (diffs.empty()) return std::nullopt;
    std::sort(diffs.begin(), diffs.end());
    return diffs[diffs.size() / 2];
  };

  // Pairing the first photos with the first events (shift 0) gives the wrong offset whenever
  // the missing event or the extra photo lies in the first half of the flight: the median
  // then falls among pairs one exposure apart and every later photo would take its
  // neighbour's position. The offsets of nearby shifts are tried as well and the one that
  // pairs the most photos wins, then the one with the smaller residual; on a full tie the
  // shift-0 offset stays.
  const std::ptrdiff_t count_gap =
      std::abs(static_cast<std::ptrdiff_t>(timed.size()) - static_cast<std::ptrdiff_t>(ev.size()));
  const std::ptrdiff_t max_shift = std::min<std::ptrdiff_t>(count_gap + 2, 64);
  Pairing best = pair_at(*offset_for_shift(0));
  for (std::ptrdiff_t m = 1; m <= max_shift; ++m) {
    for (const std::ptrdiff_t shift : {m, -m}) {
      const auto offset = offset_for_shift(shift);
      if (!offset) continue;
      Pairing p = pair_at(*offset);
      if (p.matches > best.matches || (p.matches == best.matches && p.residual < best.residual - 1e-9))
        best = std::move(p);
    }
  }

  for (std::size_t t = 0; t < timed.size(); ++t) {
    const std::size_t i = timed[t];
    if (best.pick[t] >= 0) {
      out.matched.emplace_back(photos[i], events[ev[static_cast<std::size_t>(best.pick[t])]]);
    } else {
      out.skipped.emplace_back(photos[i], PHOTO_UNMATCHED);
    }
  }
  return out;
}

CaptureWindowCheck _capture_window(const std::vector<std::optional<double>>& secs, double flight_first,
                                   double flight_last) {
  CaptureWindowCheck out;
  for (const auto& t : secs) {
    if (!t || !std::isfinite(*t)) continue;
    ++out.read;
    out.first = out.first ? std::min(*out.first, *t) : *t;
    out.last = out.last ? std::max(*out.last, *t) : *t;
    if (*t < flight_first - CAPTURE_CLOCK_SLACK_S || *t > flight_last + CAPTURE_CLOCK_SLACK_S) out.outside = true;
  }
  return out;
}

}  // namespace detail

MatchResult match_photos_to_events(const std::vector<fs::path>& photos, const std::vector<EventSolution>& events,
                                   double tolerance) {
  std::vector<std::optional<double>> secs(photos.size());
  detail::_run_pool(photos.size(), io_workers(), [&](std::size_t i) { secs[i] = detail::capture_seconds(photos[i]); });
  return detail::_match_with_times(photos, secs, events, tolerance);
}

TagResult tag_photos(const std::vector<fs::path>& photos, const std::vector<EventSolution>& events,
                     const fs::path& output_dir, const TagOptions& options) {
  TagResult result;
  result.output_dir = output_dir;
  const fs::path culled_dir = options.culled_dir.value_or(output_dir / CULLED_FOLDER_NAME);

  // 1. Screening verdicts: blurred photos are tagged into the culled folder; every other
  //    unusable photo is reported with its first reason and kept out of matching.
  std::set<fs::path> in_run(photos.begin(), photos.end());
  std::set<fs::path> culled, unusable;
  if (options.quality) {
    for (const auto& q : *options.quality) {
      if (q.ok || !in_run.count(q.path)) continue;
      const std::string reason = q.reasons.empty() ? PHOTO_BAD : q.reasons.front();
      if (reason == PHOTO_BLURRED) {
        culled.insert(q.path);
      } else if (unusable.insert(q.path).second) {
        result.skipped.emplace_back(q.path, reason);
      }
    }
  }
  std::vector<fs::path> candidates;
  candidates.reserve(photos.size());
  for (const auto& p : photos)
    if (!unusable.count(p)) candidates.push_back(p);

  // 2. Pairing.
  MatchResult match = match_photos_to_events(candidates, events);
  result.skipped.insert(result.skipped.end(), match.skipped.begin(), match.skipped.end());

  // 3. Destinations, all chosen before any copy starts, so no two jobs share a file.
  struct Job {
    fs::path src, dst;
    EventSolution event;
    bool culled = false;
  };
  std::vector<Job> jobs;
  std::set<fs::path> reserved;
  for (auto& [photo, event] : match.matched) {
    if (event.status == SolutionStatus::NONE) {
      result.skipped.emplace_back(photo, EVENT_UNSOLVED);
      continue;
    }
    const bool is_culled = culled.count(photo) > 0;
    std::string name = photo.filename().string();
    if (options.used_names && !is_culled) {
      if (options.used_names->count(name) && !options.name_prefix.empty()) name = options.name_prefix + "_" + name;
      options.used_names->insert(name);
    }
    const fs::path dst = choose_destination((is_culled ? culled_dir : output_dir) / name, reserved);
    jobs.push_back({photo, dst, event, is_culled});
  }
  if (jobs.empty()) return result;

  // 4. The output folder (or the culled folder when every job is culled).
  const bool all_culled = std::all_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.culled; });
  fs::create_directories(all_culled ? culled_dir : output_dir);

  // 5. Copies on the I/O pool; results taken in job order by this thread only.
  struct Slot {
    bool done = false;
    std::string error;
  };
  std::vector<Slot> slots(jobs.size());
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<std::size_t> next{0};
  const int total = static_cast<int>(jobs.size());
  bool report = static_cast<bool>(options.progress);
  {
    const std::size_t workers = std::min<std::size_t>(jobs.size(), static_cast<std::size_t>(io_workers()));
    std::vector<std::jthread> pool;  // joined on scope exit, also when progress throws
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
          const Job& job = jobs[i];
          std::string error;
          try {
            write_geotag(job.src, job.dst,
                         {.lat = job.event.lat,
                          .lon = job.event.lon,
                          .alt_ell = job.event.height_ell,
                          .alt_ortho = job.event.height_ortho,
                          .status = std::string(job.event.status_text()),
                          .sigma_h = job.event.sigma_h,
                          .sigma_v = job.event.sigma_v,
                          .sigma_e = job.event.sigma_e,
                          .sigma_n = job.event.sigma_n,
                          .geoid = options.geoid});
          } catch (const std::exception& e) {
            error = platform::describe_failure(e);
            if (error.empty()) error = "unknown error";
          } catch (...) {
            error = "unknown error";
          }
          {
            std::lock_guard lock(mutex);
            slots[i].error = std::move(error);
            slots[i].done = true;
          }
          cv.notify_all();
        }
      });
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      std::string error;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return slots[i].done; });
        error = slots[i].error;
      }
      const Job& job = jobs[i];
      if (error.empty()) {
        (job.culled ? result.culled : result.tagged).emplace_back(job.dst, job.event);
        result.sources[job.dst] = job.src;
      } else {
        tag_log()->warn("{}: geotagged copy failed: {}", job.src.filename().string(), error);
        result.skipped.emplace_back(job.src, TAG_FAILED);
        result.copy_errors[job.src] = error;
      }
      if (report && !options.progress(static_cast<int>(i) + 1, total)) report = false;
    }
  }
  return result;
}

double utc_seconds(const GPSTime& t) {
  return std::chrono::duration<double>(t.to_utc_datetime().time_since_epoch()).count();
}

std::string minute_span(double first, double last) {
  const auto at = [](double t) {
    return format_calendar(CalendarTime(std::chrono::microseconds(static_cast<std::int64_t>(std::llround(t * 1e6)))))
        .substr(0, 16);
  };
  return at(first) + " \u2013 " + at(last);
}

CaptureWindowCheck check_capture_window(const std::vector<fs::path>& photos, double flight_first, double flight_last,
                                        std::size_t samples) {
  std::vector<std::optional<double>> secs;
  const std::size_t n = photos.size();
  if (n == 0 || samples == 0) return {};
  // Spread over the list: a folder that mixes in another day's photos shows it at one end.
  const std::size_t k = std::min(n, samples);
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t at = k == 1 ? 0 : i * (n - 1) / (k - 1);
    secs.push_back(detail::capture_seconds(photos[at]));
  }
  return detail::_capture_window(secs, flight_first, flight_last);
}

}  // namespace trv
