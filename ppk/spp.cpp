#include "ppk/spp.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <Eigen/Dense>

#include "ppk/orbits.h"

namespace trv {
namespace {

// Pseudorange codes by preference, per system.
struct CodeList {
  char sys;
  std::array<std::string_view, 9> codes;
};

constexpr std::array<CodeList, 7> kCodePreference = {{
    {'G', {"C1C", "C1W", "C1P", "C1X", "C1", "P1", "C2W", "C2C", "C2"}},
    {'R', {"C1C", "C1P", "C1", "P1", "C2C", "C2P"}},
    {'E', {"C1C", "C1X", "C1B", "C1", "C5Q", "C5X"}},
    {'C', {"C2I", "C1I", "C1X", "C1", "C7I", "C6I"}},
    {'J', {"C1C", "C1X", "C1", "C2X", "C5X"}},
    {'I', {"C5A", "C5X", "C5", "C9A", "C9X"}},
    {'S', {"C1C", "C1", "C5I", "C5Q", "C5X"}},
}};
constexpr std::array<std::string_view, 9> kOtherCodes = {"C1C", "C1"};

const std::array<std::string_view, 9>& preference_of(char sys) {
  for (const auto& l : kCodePreference) {
    if (l.sys == sys) return l.codes;
  }
  return kOtherCodes;
}

// The observation holding the chosen code, or nullptr.
const CodedObs* pick_code(char sys, std::span<const CodedObs> obs) {
  for (std::string_view want : preference_of(sys)) {
    if (want.empty()) break;
    for (const CodedObs& o : obs) {
      if (o.code.view() == want) return &o;
    }
  }
  for (const CodedObs& o : obs) {
    if (o.code.type() == 'C' || o.code.type() == 'P') return &o;
  }
  return nullptr;
}

constexpr int kMaxSystems = 7;
constexpr int kMaxUnknowns = 3 + kMaxSystems;
using MatN = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kMaxUnknowns, kMaxUnknowns>;
using VecN = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kMaxUnknowns, 1>;

// A satellite that can take part: its pseudorange and its state at transmission. Both
// depend only on the observation, not on the receiver position, so they are computed once
// per epoch rather than once per iteration.
struct Candidate {
  SatId sat;
  double pr = 0.0;     // pseudorange (m)
  SatState state;      // transmit-time position in the reception frame, clock
};

// One row of the current iteration.
struct Row {
  std::size_t cand = 0;  // index into the candidates
  Vec3 unit = Vec3::Zero();  // (position - satellite) / range
  int col = 0;           // clock column (0-based among the systems)
  double y = 0.0;        // observation minus the current clock estimate (m)
  double w = 1.0;        // weight
};

// Per-thread buffers so that an epoch's solve allocates nothing but its result.
struct Workspace {
  std::vector<Candidate> cands;
  std::vector<Row> rows;
};

Workspace& workspace() {
  thread_local Workspace ws;
  return ws;
}

// Q = (H^T H)^-1 of the unweighted design, position block rotated into ENU at `pos`.
void fill_dop(SppSolution& sol, const MatN& HtH, const Vec3& pos) {
  Eigen::FullPivLU<MatN> lu(HtH);
  if (!lu.isInvertible()) return;
  const MatN Q = lu.inverse();
  const Geodetic g = ecef_to_geodetic(pos);
  const Mat3 R = enu_matrix(g.lat, g.lon);
  const Mat3 Qenu = R * Q.topLeftCorner<3, 3>() * R.transpose();
  const double h2 = std::max(Qenu(0, 0) + Qenu(1, 1), 0.0);
  const double v2 = std::max(Qenu(2, 2), 0.0);
  sol.hdop = std::sqrt(h2);
  sol.vdop = std::sqrt(v2);
  sol.pdop = std::sqrt(h2 + v2);
}

}  // namespace

std::optional<ObsCode> select_code(char system, std::span<const CodedObs> obs) {
  if (const CodedObs* o = pick_code(system, obs)) return o->code;
  return std::nullopt;
}

SppSolution solve_spp(const EpochObs& epoch, const NavData& nav, const std::optional<Vec3>& initial,
                      double mask, std::string_view systems, TransmitStateCache* states) {
  SppSolution sol;
  sol.time = epoch.time;

  Workspace& ws = workspace();
  ws.cands.clear();
  for (const SatObs& s : epoch.sats) {
    if (systems.find(s.sat.sys) == std::string_view::npos) continue;
    const CodedObs* code = pick_code(s.sat.sys, epoch.obs_of(s));
    if (code == nullptr) continue;
    const double pr = code->value;
    // Outside this window a value is no pseudorange of a navigation satellite.
    if (!(pr > 1.0e6 && pr < 6.0e7)) continue;
    const auto st = states ? states->get(s.sat, epoch.time, pr) : transmit_state(nav, s.sat, epoch.time, pr);
    if (!st) continue;
    ws.cands.push_back(Candidate{s.sat, pr, *st});
  }

  Vec3 pos = initial.value_or(Vec3::Zero());
  std::array<char, kMaxSystems> sys_letters{};  // systems of the current iteration, first seen first
  std::array<double, 128> clock_by_letter{};     // clock estimates (m), indexed by letter
  const std::span<const double> alpha(nav.iono_alpha);
  const std::span<const double> beta(nav.iono_beta);
  const bool with_iono = alpha.size() >= 4 && beta.size() >= 4;  // otherwise the model gives 0

  for (int round = 0; round < 10; ++round) {
    ws.rows.clear();
    int nsys = 0;
    const bool linearised = pos.norm() > 1.0e6;  // a usable point for elevations
    Geodetic geo;
    Mat3 R = Mat3::Identity();
    if (linearised) {
      geo = ecef_to_geodetic(pos);
      R = enu_matrix(geo.lat, geo.lon);
    }
    for (std::size_t ci = 0; ci < ws.cands.size(); ++ci) {
      const Candidate& c = ws.cands[ci];
      const Vec3 d = pos - c.state.pos;
      const double rho = d.norm();
      double tropo = 0.0, iono = 0.0, w = 1.0;
      if (linearised) {
        const Vec3 enu = R * (-d);
        const double el = std::atan2(enu.z(), std::hypot(enu.x(), enu.y()));
        // The first two rounds may still be far off; masking then would drop good satellites.
        if (round >= 2 && el < mask) continue;
        tropo = tropo_saastamoinen(el, geo.height);
        if (c.sat.sys == SYS_GPS && with_iono) {
          double az = std::atan2(enu.x(), enu.y());
          if (az < 0.0) az += 2.0 * PI;
          iono = iono_klobuchar(alpha, beta, epoch.time, geo.lat, geo.lon, el, az);
        }
        const double s = std::sin(std::max(el, 5.0 * DEG2RAD));
        w = s * s;
      }
      int col = -1;
      for (int k = 0; k < nsys; ++k) {
        if (sys_letters[static_cast<std::size_t>(k)] == c.sat.sys) col = k;
      }
      if (col < 0) {
        if (nsys >= kMaxSystems) continue;
        sys_letters[static_cast<std::size_t>(nsys)] = c.sat.sys;
        col = nsys++;
      }
      const double residual = c.pr + CLIGHT * c.state.clock - rho - tropo - iono;
      const auto letter = static_cast<unsigned char>(c.sat.sys) & 127u;
      ws.rows.push_back(Row{ci, d / rho, col, residual - clock_by_letter[letter], w});
    }

    const int n = static_cast<int>(ws.rows.size());
    const int m = 3 + nsys;
    if (n < m) return sol;

    MatN N = MatN::Zero(m, m);
    MatN HtH = MatN::Zero(m, m);
    VecN b = VecN::Zero(m);
    for (const Row& r : ws.rows) {
      Eigen::Matrix<double, 4, 1> h;
      h << r.unit, 1.0;
      const std::array<int, 4> idx = {0, 1, 2, 3 + r.col};
      for (int a = 0; a < 4; ++a) {
        b(idx[static_cast<std::size_t>(a)]) += r.w * h(a) * r.y;
        for (int c = 0; c < 4; ++c) {
          N(idx[static_cast<std::size_t>(a)], idx[static_cast<std::size_t>(c)]) += r.w * h(a) * h(c);
          HtH(idx[static_cast<std::size_t>(a)], idx[static_cast<std::size_t>(c)]) += h(a) * h(c);
        }
      }
    }
    Eigen::FullPivLU<MatN> lu(N);
    if (!lu.isInvertible()) return sol;
    const VecN dx = lu.solve(b);
    if (!dx.allFinite()) return sol;

    pos += dx.head<3>();
    for (int k = 0; k < nsys; ++k) {
      clock_by_letter[static_cast<unsigned char>(sys_letters[static_cast<std::size_t>(k)]) & 127u] += dx(3 + k);
    }

    if (dx.head<3>().norm() < 1e-4) {
      double vtpv = 0.0;
      for (const Row& r : ws.rows) {
        const double v = r.y - (r.unit.dot(dx.head<3>()) + dx(3 + r.col));
        vtpv += r.w * v * v;
      }
      const int dof = std::max(1, n - m);
      sol.sigma = std::sqrt(vtpv / dof);
      sol.position = pos;
      sol.nsats = n;
      sol.used.reserve(static_cast<std::size_t>(n));
      for (const Row& r : ws.rows) sol.used.push_back(ws.cands[r.cand].sat);
      for (int k = 0; k < nsys; ++k) {
        const char l = sys_letters[static_cast<std::size_t>(k)];
        sol.clock[l] = clock_by_letter[static_cast<unsigned char>(l) & 127u];
      }
      sol.valid = sol.sigma < 30.0;
      if (sol.valid) fill_dop(sol, HtH, pos);
      return sol;
    }
  }
  return sol;
}

}  // namespace trv
