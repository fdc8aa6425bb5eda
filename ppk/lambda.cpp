// LAMBDA integer ambiguity resolution; see lambda.h for sources and departures.
// Matrices are row-major flat arrays: M[r * n + c].
#include "ppk/lambda.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.h"

namespace trv {
namespace {

// Nearest integer, exact halves to the even one (IEEE default rounding mode).
inline double round_even(double v) { return std::nearbyint(v); }

inline double sign_or_plus(double v) { return v < 0.0 ? -1.0 : 1.0; }

// LtDL factorisation of the n x n matrix Q. A is scratch (n x n). False when a pivot is not
// strictly positive (NaN included).
bool ltdl(const double* Q, int n, double* L, double* D, double* A) {
  std::copy(Q, Q + static_cast<std::size_t>(n) * n, A);
  std::fill(L, L + static_cast<std::size_t>(n) * n, 0.0);
  for (int i = n - 1; i >= 0; --i) {
    D[i] = A[i * n + i];
    if (!(D[i] > 0.0)) return false;
    const double a = std::sqrt(D[i]);
    for (int j = 0; j <= i; ++j) L[i * n + j] = A[i * n + j] / a;
    for (int j = 0; j < i; ++j) {
      const double lij = L[i * n + j];
      for (int c = 0; c <= j; ++c) A[j * n + c] -= L[i * n + c] * lij;
    }
    const double lii = L[i * n + i];
    for (int j = 0; j <= i; ++j) L[i * n + j] /= lii;
  }
  return true;
}

// Decorrelation by integer Gauss transformations and permutations, on column-major storage
// (M[c * n + r] is row r, column c): every update below touches whole columns, which are
// then contiguous. Each element sees the same operations in the same order as in the
// row-wise formulation, so the results are identical. Z starts as the identity. `log`
// (optional) records every elementary step so that Z^-T can be applied to a vector exactly
// afterwards (see apply_z_inverse_transpose). Z (optional) receives the transformation; `za`
// (optional) holds a on entry and Z^T a on return, carried step by step so that the search
// needs no explicit Z: a Gauss step on columns of Z is the same step on entries of Z^T a,
// which saves the full-length column update of every step. False when the permutation loop
// does not settle within its guard.
bool reduction(int n, double* L, double* D, double* Z, double* za, std::vector<LambdaWorkspace::Step>* log) {
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  const auto col = [n](double* m, int c) { return m + static_cast<std::size_t>(c) * n; };
  if (Z) {
    std::fill(Z, Z + nn, 0.0);
    for (int i = 0; i < n; ++i) col(Z, i)[i] = 1.0;
  }
  if (log) log->clear();
  int j = n - 2, k = n - 2;
  // Each permutation strictly lowers the product ordering of D in exact arithmetic; the guard
  // only protects against rounding cycles on degenerate input.
  long guard = 0;
  const long max_rounds = 1000000;
  while (j >= 0) {
    if (++guard > max_rounds) return false;
    double* Lj = col(L, j);
    double* Lj1 = col(L, j + 1);
    if (j <= k) {
      for (int i = j + 1; i < n; ++i) {
        // |L| <= 0.5 rounds to (signed) zero: no step.
        if (!(std::fabs(Lj[i]) > 0.5)) continue;
        const double mu = round_even(Lj[i]);
        // Column axpys through Eigen maps for explicit SIMD; element by element the same
        // product and difference as a scalar loop (no fused multiply-add), so the same bits.
        Eigen::Map<Eigen::VectorXd>(Lj + i, n - i) -= mu * Eigen::Map<const Eigen::VectorXd>(col(L, i) + i, n - i);
        if (Z) Eigen::Map<Eigen::VectorXd>(col(Z, j), n) -= mu * Eigen::Map<const Eigen::VectorXd>(col(Z, i), n);
        if (za) za[j] -= mu * za[i];
        if (log) log->push_back({i, j, mu});
      }
    }
    const double l = Lj[j + 1];
    const double del = D[j] + l * l * D[j + 1];
    if (del + 1e-12 < D[j + 1]) {
      const double eta = D[j] / del;
      const double lam = D[j + 1] * l / del;
      D[j] = eta * D[j + 1];
      D[j + 1] = del;
      for (int a = 0; a < j; ++a) {
        double* La = col(L, a);
        const double a0 = La[j];
        const double a1 = La[j + 1];
        La[j] = -l * a0 + a1;
        La[j + 1] = eta * a0 + lam * a1;
      }
      Lj[j + 1] = lam;
      std::swap_ranges(Lj + j + 2, Lj + n, Lj1 + j + 2);
      if (Z) std::swap_ranges(col(Z, j), col(Z, j) + n, col(Z, j + 1));
      if (za) std::swap(za[j], za[j + 1]);
      if (log) log->push_back({j, j + 1, 0.0});
      // Positions above j + 1 kept their D and sub-diagonal L, so their tests would fail again
      // exactly as before: resume just above the swap instead of from the end (the same
      // operations in the same order as a full restart, without the O(n) rescan).
      k = j;
      j = std::min(j + 1, n - 2);
    } else {
      --j;
    }
  }
  return true;
}

// v <- Z^-T v for the Z built by the logged steps. Z = S_1 S_2 ... S_m, so
// Z^-T = S_1^-T ... S_m^-T, applied to v from the last step back. A Gauss step
// S = I - mu e_i e_j^T has S^-T = I + mu e_j e_i^T (v_j += mu v_i); a permutation is its own
// inverse transpose. On integer vectors every operation is exact.
void apply_z_inverse_transpose(const std::vector<LambdaWorkspace::Step>& log, double* v) {
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->mu == 0.0)
      std::swap(v[it->i], v[it->j]);
    else
      v[it->j] += it->mu * v[it->i];
  }
}

void transpose(const double* in, double* out, int n) {
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) out[static_cast<std::size_t>(c) * n + r] = in[static_cast<std::size_t>(r) * n + c];
}

struct SearchOut {
  int found = 0;
  bool complete = true;
  int steps = 0;
};

// Depth-first integer least-squares search of m candidates. cand is m x n (row per candidate),
// cand_d the m squared distances, both sorted ascending. Scratch: S (n x n), dist (n + 1),
// zb, z, step (n).
SearchOut search(int n, int m, const double* L, const double* D, const double* zs, double* cand,
                 double* cand_d, double* S, double* dist, double* zb, double* z, double* step) {
  const auto idx = [n](int r, int c) { return r * n + c; };
  SearchOut out;
  double chi2 = 1e18;
  std::fill(S, S + static_cast<std::size_t>(n) * n, 0.0);
  int k = n - 1;
  dist[n] = 0.0;
  zb[k] = zs[k];
  z[k] = round_even(zb[k]);
  step[k] = sign_or_plus(zb[k] - z[k]);
  int c = 0;
  for (; c < detail::LAMBDA_MAX_STEPS; ++c) {
    const double y = zb[k] - z[k];
    const double d = dist[k + 1] + y * y / D[k];
    if (d < chi2) {
      if (k > 0) {
        dist[k] = d;
        const double dz = z[k] - zb[k];
        for (int i = 0; i < k; ++i) S[idx(k - 1, i)] = S[idx(k, i)] + dz * L[idx(k, i)];
        --k;
        zb[k] = zs[k] + S[idx(k, k)];
        z[k] = round_even(zb[k]);
        step[k] = sign_or_plus(zb[k] - z[k]);
      } else {
        // Insert (d, z) keeping ascending order; equal distances keep their arrival order.
        int pos = out.found;
        while (pos > 0 && cand_d[pos - 1] > d) --pos;
        if (pos < m) {
          const int last = std::min(out.found, m - 1);
          for (int r = last; r > pos; --r) {
            cand_d[r] = cand_d[r - 1];
            std::copy(cand + (r - 1) * n, cand + r * n, cand + r * n);
          }
          cand_d[pos] = d;
          std::copy(z, z + n, cand + pos * n);
          if (out.found < m) ++out.found;
          if (out.found == m) chi2 = cand_d[m - 1];
        }
        z[0] += step[0];
        step[0] = -step[0] - sign_or_plus(step[0]);
      }
    } else {
      if (k == n - 1) break;
      ++k;
      z[k] += step[k];
      step[k] = -step[k] - sign_or_plus(step[k]);
    }
  }
  out.steps = c;
  out.complete = c < detail::LAMBDA_MAX_STEPS;
  if (out.found == 0) {
    // Cut short before any full candidate: fall back to the rounded float vector.
    for (int i = 0; i < n; ++i) cand[i] = round_even(zs[i]);
    cand_d[0] = 0.0;
    out.found = 1;
  }
  return out;
}

void size_workspace(LambdaWorkspace& ws, int n, int m) {
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  ws.A.resize(nn);
  ws.L.resize(nn);
  ws.D.resize(n);
  ws.zs.resize(n);
  ws.S.resize(nn);
  ws.dist.resize(n + 1);
  ws.zb.resize(n);
  ws.z.resize(n);
  ws.step.resize(n);
  ws.cand.resize(static_cast<std::size_t>(m) * n);
  ws.cand_d.resize(m);
}

}  // namespace

std::optional<LambdaResult> lambda_resolve(const Eigen::Ref<const Eigen::VectorXd>& a,
                                           const Eigen::Ref<const Eigen::MatrixXd>& Q,
                                           int candidates) {
  LambdaWorkspace ws;
  return lambda_resolve(a, Q, candidates, ws);
}

std::optional<LambdaResult> lambda_resolve(const Eigen::Ref<const Eigen::VectorXd>& a,
                                           const Eigen::Ref<const Eigen::MatrixXd>& Q,
                                           int candidates, LambdaWorkspace& ws) {
  const int n = static_cast<int>(a.size());
  if (n == 0 || Q.rows() != n || Q.cols() != n) return std::nullopt;
  const int m = std::max(2, candidates);
  size_workspace(ws, n, m);
  // Symmetrised copy, row-major, into S (used as scratch before the search).
  double* Qs = ws.S.data();
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) Qs[r * n + c] = (Q(r, c) + Q(c, r)) / 2.0;
  if (!ltdl(Qs, n, ws.L.data(), ws.D.data(), ws.A.data())) return std::nullopt;
  // Decorrelate in column-major form (A holds L^T's layout), then back to rows for the search.
  transpose(ws.L.data(), ws.A.data(), n);
  for (int i = 0; i < n; ++i) ws.zs[i] = a[i];
  if (!reduction(n, ws.A.data(), ws.D.data(), nullptr, ws.zs.data(), &ws.steps)) return std::nullopt;
  transpose(ws.A.data(), ws.L.data(), n);
  const SearchOut so = search(n, m, ws.L.data(), ws.D.data(), ws.zs.data(), ws.cand.data(),
                              ws.cand_d.data(), ws.S.data(), ws.dist.data(), ws.zb.data(),
                              ws.z.data(), ws.step.data());
  LambdaResult res;
  res.search_complete = so.complete;
  res.fixed.resize(n);
  // best = Z^-T z_best. Z is unimodular and its inverse is applied step by step in exact
  // integer arithmetic, so it cannot fail.
  apply_z_inverse_transpose(ws.steps, ws.cand.data());
  for (int i = 0; i < n; ++i) res.fixed[i] = round_even(ws.cand[i]) + 0.0;  // + 0.0: no negative zeros
  if (so.found >= 2) {
    const double best = ws.cand_d[0];
    res.ratio = best > 1e-12 ? ws.cand_d[1] / best : std::numeric_limits<double>::infinity();
  } else {
    res.ratio = 1.0;
  }
  return res;
}

namespace detail {

namespace {
std::vector<double> to_rowmajor(const Eigen::MatrixXd& M) {
  std::vector<double> v(static_cast<std::size_t>(M.rows() * M.cols()));
  for (Eigen::Index r = 0; r < M.rows(); ++r)
    for (Eigen::Index c = 0; c < M.cols(); ++c) v[r * M.cols() + c] = M(r, c);
  return v;
}
Eigen::MatrixXd from_rowmajor(const std::vector<double>& v, int n) {
  Eigen::MatrixXd M(n, n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) M(r, c) = v[r * n + c];
  return M;
}
}  // namespace

LtDL _ltdl(const Eigen::MatrixXd& Q) {
  const int n = static_cast<int>(Q.rows());
  const std::vector<double> q = to_rowmajor(Q);
  std::vector<double> L(q.size()), A(q.size());
  Eigen::VectorXd D(n);
  if (!ltdl(q.data(), n, L.data(), D.data(), A.data()))
    throw Error("covariance not positive definite");
  return LtDL{from_rowmajor(L, n), D};
}

Reduction _reduction(const Eigen::MatrixXd& L, const Eigen::VectorXd& D) {
  const int n = static_cast<int>(L.rows());
  // Eigen's default storage is column-major, the layout the reduction works in.
  Eigen::MatrixXd l = L, z(n, n);
  Eigen::VectorXd d = D;
  reduction(n, l.data(), d.data(), z.data(), nullptr, nullptr);
  return Reduction{z, l, d};
}

SearchResult _search(const Eigen::MatrixXd& L, const Eigen::VectorXd& D, const Eigen::VectorXd& zhat,
                     int candidates) {
  const int n = static_cast<int>(L.rows());
  SearchResult r;
  if (n == 0 || candidates < 1) return r;
  const int m = candidates;
  const std::vector<double> l = to_rowmajor(L);
  std::vector<double> cand(static_cast<std::size_t>(m) * n), cand_d(m), S(static_cast<std::size_t>(n) * n),
      dist(n + 1), zb(n), z(n), step(n);
  const SearchOut so = search(n, m, l.data(), D.data(), zhat.data(), cand.data(), cand_d.data(), S.data(),
                              dist.data(), zb.data(), z.data(), step.data());
  r.complete = so.complete;
  r.steps = so.steps;
  for (int i = 0; i < so.found; ++i) {
    r.candidates.emplace_back(Eigen::Map<const Eigen::VectorXd>(cand.data() + i * n, n));
    r.distances.push_back(cand_d[i]);
  }
  return r;
}

}  // namespace detail
}  // namespace trv
