/*
 * Condenses a processed flight into series with one entry per solution, statistics per satellite
 * and a completeness figure. collect_diagnostics walks the solutions once, finds the rover epoch
 * with the same millisecond key and appends to each series even when none is found, so one index
 * means one epoch in all of them. Satellite statistics build up in a vector and move into the id
 * map after the loop. Orbits are evaluated on sampled epochs only, which keeps long runs
 * affordable. _completeness has to run before the track step is computed, because it sets the
 * interval used there.
 */
#include "report/diagnostics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/constants.h"
#include "ppk/orbits.h"
#include "ppk/spp.h"

namespace trv {

namespace {

// Indexed by the result of _sys_index, so the order and length must match _SYS_ORDER.
constexpr std::array<std::string_view, 7> kSysNames = {"GPS", "GLONASS", "Galileo", "BeiDou", "QZSS", "NavIC", "SBAS"};

// Satellite number after the letter, read as an integer; 0 when empty or unreadable.
int sat_number(std::string_view id) {
  if (id.size() < 2) return 0;
  int n = 0;
  const auto r = std::from_chars(id.data() + 1, id.data() + id.size(), n);
  // Parsing stops at the first non-digit, so "G07" gives 7; a number too large for int gives 0.
  return r.ec == std::errc() ? n : 0;
}

// Epoch time as a whole number of milliseconds, the key that pairs rover epochs with solutions.
std::int64_t ms_key(const GPSTime& t) { return std::llround(t.total_seconds() * 1000.0); }

}  // namespace

std::string_view sys_name(char letter) {
  const int i = detail::_sys_index(letter);
  return i < 0 ? std::string_view{} : kSysNames[static_cast<std::size_t>(i)];
}

int sys_place(char letter) {
  const int i = detail::_sys_index(letter);
  // Known letters give 1 to 7, so 9 sorts an unknown letter behind them.
  return i < 0 ? 9 : i + 1;
}

// Solves the triangle of earth centre, receiver and satellite for its positive root, on a sphere
// of radius R with the satellite at height h, all in km. At 90 degrees it reduces to h; at 0
// degrees GPS gives about 25796 km. An unknown letter keeps the GPS height.
double slant_range_km(double elevation_deg, char system) {
  constexpr double R = 6371.0;
  double h = 20200.0;
  switch (system) {
    case 'G': h = 20200.0; break;
    case 'R': h = 19100.0; break;
    case 'E': h = 23200.0; break;
    case 'C': h = 21500.0; break;
    case 'J': h = 32000.0; break;
    case 'I': h = 10750.0; break;
    case 'S': h = 35786.0; break;
    default: break;
  }
  const double s = std::sin(elevation_deg * DEG2RAD);
  return -R * s + std::sqrt(R * R * s * s + 2.0 * R * h + h * h);
}

double SatStat::mean_slant_km() const {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  // Averages the ranges, not the elevations, since range is not linear in elevation.
  for (const auto& s : samples) sum += slant_range_km(s.el, system());
  return sum / static_cast<double>(samples.size());
}

// The pointers refer to entries of sats, so the list must not outlive this object or the removal
// of an entry.
std::vector<const SatStat*> Diagnostics::sat_list() const {
  std::vector<const SatStat*> out;
  out.reserve(sats.size());
  for (const auto& [id, s] : sats) {
    if (s.epochs > 0) out.push_back(&s);
  }
  std::sort(out.begin(), out.end(), [](const SatStat* a, const SatStat* b) {
    // Comparing numbers puts 9 before 10 even without zero padding; the full id settles ties,
    // which keeps the order reproducible.
    return std::make_tuple(sys_place(a->system()), sat_number(a->sat), std::string_view(a->sat)) <
           std::make_tuple(sys_place(b->system()), sat_number(b->sat), std::string_view(b->sat));
  });
  return out;
}

namespace detail {

int _sys_index(char letter) {
  for (std::size_t i = 0; i < _SYS_ORDER.size(); ++i) {
    if (_SYS_ORDER[i] == letter) return static_cast<int>(i);
  }
  return -1;
}

// Needs at least one value and leaves v reordered, so callers must not rely on its order
// afterwards.
double _median_of(std::vector<double>& v) {
  const std::size_t n = v.size();
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(v.begin(), mid, v.end());
  const double upper = *mid;
  if (n % 2) return upper;
  // nth_element leaves the lower half in front of mid, so its maximum is the other middle value:
  // {4, 1, 3, 2} gives upper 3, lower 2 and median 2.5.
  const double lower = *std::max_element(v.begin(), mid);
  return 0.5 * (lower + upper);
}

// A positive S observable wins over the flags carried by the other observables; a flag of 7 alone
// gives 42. Zero means no reading.
double _snr_of(std::span<const CodedObs> observables) {
  double best = 0.0;
  int flag = 0;
  for (const CodedObs& o : observables) {
    if (o.code.type() == 'S') {
      // A non-finite value is no reading at all.
      if (std::isfinite(o.value)) best = std::max(best, o.value);
    } else {
      flag = std::max(flag, static_cast<int>(o.snr));
    }
  }
  if (best > 0.0) return best;
  // The flag is one RINEX digit; anything larger is not a flag.
  return flag > 0 && flag <= 9 ? flag * 6.0 : 0.0;
}

// Times 0, 1, 2, 5 give steps 1, 1, 3 and a median of 1: one gap above 1.55, a longest gap of 3,
// and 4 of 6 expected epochs, or 66.7 %. The early returns leave the fields unset.
void _completeness(Diagnostics& d, std::span<const double> t) {
  if (t.size() < 3) return;
  std::vector<double> steps;
  steps.reserve(t.size() - 1);
  for (std::size_t i = 1; i < t.size(); ++i) {
    const double dt = t[i] - t[i - 1];
    // Repeated or backward times give no step, so they cannot drag the median to zero.
    if (dt > 0.0) steps.push_back(dt);
  }
  if (steps.empty()) return;
  const double max_step = *std::max_element(steps.begin(), steps.end());
  const double interval = detail::_median_of(steps);
  if (!(interval > 0.0)) return;
  d.interval_s = interval;
  const double gap_limit = 1.5 * interval + 0.05;
  d.gap_count = static_cast<int>(std::count_if(steps.begin(), steps.end(), [&](double s) { return s > gap_limit; }));
  d.max_gap_s = max_step;
  // nearbyint rounds a half to the even neighbour in the default rounding mode.
  const double expected = std::nearbyint((t.back() - t.front()) / interval) + 1.0;
  // Epochs out of time order could give a span below zero: no meaningful share then.
  if (expected > 0.0) d.completeness_pct = 100.0 * static_cast<double>(t.size()) / expected;
}

void _completeness(Diagnostics& d, std::span<const EpochObs> rover_epochs) {
  std::vector<double> t;
  t.reserve(rover_epochs.size());
  for (const auto& e : rover_epochs) t.push_back(e.time.total_seconds());
  _completeness(d, t);
}

}  // namespace detail

Diagnostics collect_diagnostics(std::span<const EpochObs> rover_epochs, std::span<const SolutionEpoch> solutions,
                                const NavData& nav, const Vec3& base_ecef, std::string_view systems) {
  Diagnostics d;
  // Creates an entry for each system up front, so the keys exist even when there are no solutions.
  for (char c : detail::_SYS_ORDER) d.nsat_by_sys[c];
  if (solutions.empty()) return d;

  const double base_height = ecef_to_geodetic(base_ecef).height;
  const double t0 = solutions.front().time.total_seconds();

  std::array<bool, 256> selected{};
  // The cast matters where char is signed: a negative value would index before the array.
  for (char c : systems) selected[static_cast<unsigned char>(c)] = true;

  // Rover epochs by millisecond; a later epoch with the same key replaces an earlier one.
  std::unordered_map<std::int64_t, std::size_t> rover_at;
  rover_at.reserve(rover_epochs.size());
  for (std::size_t i = 0; i < rover_epochs.size(); ++i) {
    const double t = rover_epochs[i].time.total_seconds();
    // Rounding a non-finite time has no defined result and could claim the key of a real epoch.
    if (std::isfinite(t)) rover_at.insert_or_assign(ms_key(rover_epochs[i].time), i);
  }

  const std::size_t n = solutions.size();
  // Integer division makes the sample limit a rough target: the stride stays 1 until n reaches
  // twice the limit.
  const std::size_t stride = std::max<std::size_t>(1, n / static_cast<std::size_t>(detail::_SKY_MAX_SAMPLES));

  for (auto* v : {&d.t_rel, &d.snr_mean, &d.snr_min, &d.pdop, &d.hdop, &d.vdop, &d.ratio, &d.sigma_h, &d.agl}) {
    v->reserve(n);
  }
  d.nsat_total.reserve(n);
  d.status.reserve(n);
  std::array<std::vector<int>, 7> by_sys;
  for (auto& v : by_sys) v.reserve(n);

  // Satellites in order of first sight; moved into the id map at the end.
  std::vector<SatStat> stats;
  std::unordered_map<SatId, std::size_t> stat_of;
  std::unordered_set<SatId> unused_seen;

  for (std::size_t k = 0; k < n; ++k) {
    const SolutionEpoch& sol = solutions[k];
    const double minutes = (sol.time.total_seconds() - t0) / 60.0;
    const auto found = rover_at.find(ms_key(sol.time));
    const EpochObs* rover = found == rover_at.end() ? nullptr : &rover_epochs[found->second];

    // Geometry from the solved position when there is one; a "none" epoch or an empty
    // position falls back on the base, whose height above itself is 0.
    const bool solved = sol.status != SolutionStatus::NONE && sol.position.norm() > 1.0;
    const Vec3& rx = solved ? sol.position : base_ecef;
    const double rx_height = solved ? ecef_to_geodetic(rx).height : base_height;
    const bool sky = k % stride == 0;

    int total = 0;
    std::array<int, 7> count{};
    double snr_sum = 0.0, snr_min = std::numeric_limits<double>::infinity();
    int snr_n = 0;
    if (rover) {
      for (const SatObs& so : rover->sats) {
        const char sys = so.sat.sys;
        if (!selected[static_cast<unsigned char>(sys)]) {
          // Counted once per satellite, so that the report can say what was left out.
          if (unused_seen.insert(so.sat).second) ++d.unused_sats[sys];
          continue;
        }
        const auto obs = rover->obs_of(so);
        ++total;
        if (const int si = detail::_sys_index(sys); si >= 0) ++count[static_cast<std::size_t>(si)];

        // stats.size() is read before the new element is added, so the stored index is that of the
        // slot filled below. An index stays valid when the vector grows; a pointer would not.
        auto [it, fresh] = stat_of.try_emplace(so.sat, stats.size());
        if (fresh) {
          stats.emplace_back();
          stats.back().sat = so.sat.to_string();
        }
        SatStat& st = stats[it->second];
        ++st.epochs;
        const double snr = detail::_snr_of(obs);
        if (snr > 0.0) {
          st.snr_sum += snr;
          ++st.snr_n;
          snr_sum += snr;
          ++snr_n;
          snr_min = std::min(snr_min, snr);
          if (sky) st.track.push_back({minutes, snr});
        }
        // One slip per satellite and epoch, however many observables carry the flag.
        if (std::any_of(obs.begin(), obs.end(), [](const CodedObs& o) { return (o.lli & 1) != 0; })) {
          ++st.slips;
          ++d.total_slips;
          d.slip_t.push_back(minutes);
        }

        if (sky) {
          const auto code = select_code(sys, obs);
          // Leaving here drops only the sky sample; the counts, signal strength and slips above
          // are already recorded.
          if (!code) continue;
          const auto pr = std::find_if(obs.begin(), obs.end(), [&](const CodedObs& o) { return o.code == *code; });
          if (pr == obs.end()) continue;
          const auto state = transmit_state(nav, so.sat, sol.time, pr->value);
          if (!state) continue;
          const ElevAz ea = elevation_azimuth(rx, state->pos);
          const double el = ea.elevation * RAD2DEG;
          // Satellites at or below the horizon give no sample, and a NaN elevation fails this test
          // too.
          if (el > 0.0 && std::isfinite(ea.azimuth)) {
            st.el_max = std::max(st.el_max, el);
            st.samples.push_back({el, std::fmod(ea.azimuth * RAD2DEG, 360.0), snr});
          }
        }
      }
    }

    d.t_rel.push_back(minutes);
    d.nsat_total.push_back(total);
    for (std::size_t i = 0; i < by_sys.size(); ++i) by_sys[i].push_back(count[i]);
    // Zero stands for no reading, which also keeps the infinite start value of snr_min out of the
    // series.
    d.snr_mean.push_back(snr_n > 0 ? snr_sum / snr_n : 0.0);
    d.snr_min.push_back(snr_n > 0 ? snr_min : 0.0);
    d.pdop.push_back(sol.pdop);
    d.hdop.push_back(sol.hdop);
    d.vdop.push_back(sol.vdop);
    d.ratio.push_back(sol.ratio);
    // East and north combined, then scaled by 100: 0.03 and 0.04 give 5.
    d.sigma_h.push_back(std::hypot(sol.std_enu.x(), sol.std_enu.y()) * 100.0);
    d.agl.push_back(rx_height - base_height);
    d.status.push_back(sol.status);
  }

  d.duration_min = (solutions.back().time.total_seconds() - t0) / 60.0;
  for (std::size_t i = 0; i < by_sys.size(); ++i) {
    const char c = detail::_SYS_ORDER[i];
    // Has to look at the counts before the next statement moves them away.
    if (std::any_of(by_sys[i].begin(), by_sys[i].end(), [](int v) { return v != 0; })) d.used_systems.push_back(c);
    d.nsat_by_sys[c] = std::move(by_sys[i]);
  }
  double sum = 0.0;
  long long cnt = 0;
  for (auto& st : stats) {
    if (st.snr_n > 0) {
      // Weights by reading: three readings of 40 and one of 50 give 42.5, not the 45 of averaging
      // satellite means.
      sum += st.snr_sum;
      cnt += st.snr_n;
    }
    // The key is a copy because st, with its own id string, is moved from in the next call.
    std::string id = st.sat;
    d.sats.insert_or_assign(std::move(id), std::move(st));
  }
  d.mean_snr_overall = cnt > 0 ? sum / static_cast<double>(cnt) : 0.0;
  detail::_completeness(d, rover_epochs);
  // A track sample stands for the solution epochs up to the next sampled one.
  const double step_min = d.interval_s ? *d.interval_s / 60.0 : (n > 1 ? d.duration_min / static_cast<double>(n - 1) : 0.0);
  d.track_step_min = static_cast<double>(stride) * step_min;
  return d;
}

}  // namespace trv
