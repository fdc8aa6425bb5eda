// Integer ambiguity resolution by the LAMBDA method (least-squares ambiguity decorrelation
// adjustment).
//
// Sources: P.J.G. Teunissen, "The least-squares ambiguity decorrelation adjustment: a method
// for fast GPS integer ambiguity estimation", J. Geodesy 70 (1995); P. de Jonge and
// C.C.J.M. Tiberius, "The LAMBDA method for integer ambiguity estimation: implementation
// aspects", LGR series 12, Delft (1996) — the LtDL factorisation, the integer Gauss
// transformations with symmetric permutations, and the shrinking-ellipsoid depth-first search.
//
// Departures from the papers:
// - Rounding to an integer is to the nearest, exact halves to the even integer (the IEEE
//   default rounding mode), everywhere.
// - A permutation needs delta + 1e-12 < D[j+1]; the tolerance stops endless swapping of two
//   levels whose conditional variances are equal to rounding.
// - The search is bounded to 200 000 steps; the caller is told when the bound cut it short.
// - Z^-T is applied to the best candidate by undoing the logged elementary steps in exact
//   integer arithmetic instead of a floating-point inversion of Z^T; Z is unimodular, so
//   both give the same integers, and this cannot fail.
//
// Reproducibility: plain scalar loops in a fixed order; results are identical bit for bit
// for identical inputs (no reordering, no parallel reductions).
#pragma once

#include <Eigen/Core>
#include <optional>
#include <vector>

namespace trv {

// Outcome of one resolution.
struct LambdaResult {
  Eigen::VectorXd fixed;          // best integer vector in the untransformed space (cycles)
  double ratio = 1.0;             // second-best / best squared distance; +inf when best is 0
  bool search_complete = true;    // false when the 200 000-step bound cut the search short
};

// Reusable buffers so that repeated resolutions of similar sizes do not allocate. One per
// thread/engine; never shared.
struct LambdaWorkspace {
  // One elementary step of the decorrelation: a Gauss step (column j -= mu * column i) or,
  // with mu = 0, a swap of columns i and j.
  struct Step {
    int i = 0, j = 0;
    double mu = 0.0;
  };
  std::vector<double> A, L, D, zs, S, dist, zb, z, step, cand, cand_d;
  std::vector<Step> steps;
};

// Resolves the float ambiguities `a` (n, cycles) with covariance `Q` (n x n, cycles^2).
// Searches max(2, candidates) candidates. None when n = 0, when Q is not positive definite
// (a pivot of its LtDL factorisation is 0, negative or not a number) or when the
// decorrelation does not settle.
std::optional<LambdaResult> lambda_resolve(const Eigen::Ref<const Eigen::VectorXd>& a,
                                           const Eigen::Ref<const Eigen::MatrixXd>& Q,
                                           int candidates = 2);
std::optional<LambdaResult> lambda_resolve(const Eigen::Ref<const Eigen::VectorXd>& a,
                                           const Eigen::Ref<const Eigen::MatrixXd>& Q,
                                           int candidates, LambdaWorkspace& ws);

namespace detail {

// Q = L^T diag(D) L with L unit lower-triangular.
struct LtDL {
  Eigen::MatrixXd L;
  Eigen::VectorXd D;
};
// Throws trv::Error("covariance not positive definite") when a pivot is 0 or negative.
LtDL _ltdl(const Eigen::MatrixXd& Q);

struct Reduction {
  Eigen::MatrixXd Z;  // unimodular, integer-valued; z = Z^T a
  Eigen::MatrixXd L;  // decorrelated factor
  Eigen::VectorXd D;  // decorrelated conditional variances
};
Reduction _reduction(const Eigen::MatrixXd& L, const Eigen::VectorXd& D);

struct SearchResult {
  std::vector<Eigen::VectorXd> candidates;  // integer vectors in the transformed space, best first
  std::vector<double> distances;            // their squared distances, ascending
  bool complete = true;                     // false when the step bound ended the search
  int steps = 0;                            // steps taken
};
SearchResult _search(const Eigen::MatrixXd& L, const Eigen::VectorXd& D, const Eigen::VectorXd& zhat,
                     int candidates);

inline constexpr int LAMBDA_MAX_STEPS = 200000;

}  // namespace detail
}  // namespace trv
