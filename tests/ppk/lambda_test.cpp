/*
 * Tests the integer least squares solver lambda_resolve and the stages exposed in detail:
 * factorisation of the covariance, decorrelating reduction and bounded candidate search. Expected
 * answers come from brute_force on small problems, from one-dimensional cases worked by hand, and
 * from matrix identities that each stage must preserve. Random covariances come from random_spd
 * with constant seeds, so a failing trial can be repeated. The last test solves problems of
 * changing size through one shared workspace and expects the same results as without it.
 */
#include "ppk/lambda.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/error.h"

namespace trv {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Exhaustive integer least squares over a box around the rounded float vector: the two
// smallest values of (a - z)^T Q^-1 (a - z). Ground truth for small, well-conditioned cases.
struct Brute {
  VectorXd best;
  // Both start at infinity so the first vector visited is accepted whatever its distance;
  // afterwards d1 <= d2 holds.
  double d1 = std::numeric_limits<double>::infinity();
  double d2 = std::numeric_limits<double>::infinity();
};
// Visits (2 * half_width + 1)^n vectors, so cost climbs quickly: half_width 4 with n = 4 is 6561.
// The result is the true optimum only if the box holds both the best and the second-best vector.
Brute brute_force(const VectorXd& a, const MatrixXd& Q, int half_width) {
  const int n = static_cast<int>(a.size());
  const MatrixXd Qi = Q.inverse();
  Brute b;
  VectorXd z(n);
  VectorXd off = VectorXd::Constant(n, -half_width);
  while (true) {
    for (int i = 0; i < n; ++i) z[i] = std::round(a[i]) + off[i];
    const VectorXd e = a - z;
    const double d = e.dot(Qi * e);
    if (d < b.d1) {
      // The old best must move to d2 before d1 is overwritten. A later vector that ties with d1
      // fails the strict comparison and lands in d2, giving a ratio of 1.
      b.d2 = b.d1;
      b.d1 = d;
      b.best = z;
    } else if (d < b.d2) {
      b.d2 = d;
    }
    // Counts like an odometer with index 0 fastest: for half_width 1, offsets (1, -1) become (-1,
    // 0). When every digit has wrapped, i reaches n and the box is exhausted.
    int i = 0;
    while (i < n && off[i] == half_width) off[i++] = -half_width;
    if (i == n) break;
    off[i] += 1;
  }
  return b;
}

// A * A^T alone could be nearly singular; the added identity keeps every eigenvalue at or above
// about 0.05 * scale, so brute_force can invert the result.
MatrixXd random_spd(std::mt19937& rng, int n, double scale) {
  std::normal_distribution<double> g(0.0, 1.0);
  MatrixXd A(n, n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) A(r, c) = g(rng);
  // Strongly correlated like double-difference ambiguities, still positive definite.
  return scale * (A * A.transpose() + 0.05 * MatrixXd::Identity(n, n));
}

TEST(Lambda, ExactIntegersReturnThemselvesWithInfiniteRatio) {
  VectorXd a(4);
  a << 3, -7, 12, 0;
  std::mt19937 rng(1);
  const MatrixXd Q = random_spd(rng, 4, 0.01);
  const auto r = lambda_resolve(a, Q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fixed, a);
  EXPECT_TRUE(std::isinf(r->ratio));
  EXPECT_TRUE(r->search_complete);
}

TEST(Lambda, NearIntegersWithSmallCovarianceGiveLargeRatio) {
  VectorXd a(5);
  a << 4.02, -2.97, 10.01, 0.03, -15.99;
  // Diagonal 1.5e-3, off-diagonal 5e-4. The rounded vector has a distance of about 0.97, while
  // moving one component to its next integer costs over 800, hence a ratio far above 50.
  const MatrixXd Q = 1e-3 * MatrixXd::Identity(5, 5) + 5e-4 * MatrixXd::Ones(5, 5);
  const auto r = lambda_resolve(a, Q);
  ASSERT_TRUE(r);
  VectorXd want(5);
  want << 4, -3, 10, 0, -16;
  EXPECT_EQ(r->fixed, want);
  EXPECT_GT(r->ratio, 50.0);
}

TEST(Lambda, SingleAmbiguityYieldsTwoCandidatesOnEitherSide) {
  struct Case {
    const char* name;
    double a;
    double best;
    double second;
  };
  const Case cases[] = {
      {"below half", 0.3, 0.0, 1.0},
      {"above half", 0.8, 1.0, 0.0},
      {"negative", -2.2, -2.0, -3.0},
  };
  for (const Case& c : cases) {
    VectorXd a(1);
    a << c.a;
    MatrixXd Q(1, 1);
    Q << 0.01;
    const auto r = lambda_resolve(a, Q);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->fixed[0], c.best) << c.name;
    // With one ambiguity the variance cancels out of the ratio: for 0.3 it is 0.7^2 / 0.3^2, about
    // 5.44, whatever Q holds.
    const double want = (c.a - c.second) * (c.a - c.second) / ((c.a - c.best) * (c.a - c.best));
    EXPECT_NEAR(r->ratio, want, 1e-9 * want) << c.name;
  }
}

TEST(Lambda, ExactHalvesRoundToEven) {
  struct Case {
    const char* name;
    double a;
    double want;
  };
  // std::round would take 0.5 to 1 and 2.5 to 3, so these values tell the two tie rules apart.
  const Case cases[] = {{"0.5", 0.5, 0.0}, {"1.5", 1.5, 2.0}, {"2.5", 2.5, 2.0}, {"-0.5", -0.5, 0.0},
                        {"-1.5", -1.5, -2.0}};
  for (const Case& c : cases) {
    VectorXd a(1);
    a << c.a;
    MatrixXd Q(1, 1);
    Q << 0.04;
    const auto r = lambda_resolve(a, Q);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->fixed[0], c.want) << c.name;
    EXPECT_DOUBLE_EQ(r->ratio, 1.0) << c.name;  // both neighbours at the same distance
  }
}

TEST(Lambda, NotPositiveDefiniteOrEmptyGivesNone) {
  struct Case {
    const char* name;
    MatrixXd Q;
  };
  MatrixXd zero_pivot = MatrixXd::Identity(3, 3);
  zero_pivot(2, 2) = 0.0;
  MatrixXd negative = MatrixXd::Identity(3, 3);
  negative(0, 0) = -1.0;
  MatrixXd singular = MatrixXd::Ones(3, 3);  // a later pivot becomes 0
  MatrixXd nan = MatrixXd::Identity(3, 3);
  // NaN compares false with everything, so a pivot test written as "<= 0" would let it through.
  nan(1, 1) = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{"zero pivot", zero_pivot}, {"negative pivot", negative}, {"rank one", singular},
                        {"nan", nan}};
  for (const Case& c : cases) {
    EXPECT_FALSE(lambda_resolve(VectorXd::Constant(3, 0.2), c.Q)) << c.name;
  }
  EXPECT_FALSE(lambda_resolve(VectorXd(0), MatrixXd(0, 0)));
  // The factorisation reports a bad pivot by throwing, whereas lambda_resolve returns an empty
  // result for the same matrix.
  EXPECT_THROW(detail::_ltdl(negative), Error);
}

TEST(Lambda, FactorisationReproducesCovariance) {
  std::mt19937 rng(7);
  const MatrixXd Q = random_spd(rng, 6, 0.3);
  const auto f = detail::_ltdl(Q);
  EXPECT_TRUE(f.L.isLowerTriangular());
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(f.L(i, i), 1.0);
  // The transposed factor comes first, so the last entry of D equals the last diagonal element of
  // Q.
  EXPECT_LT((f.L.transpose() * f.D.asDiagonal() * f.L - Q).norm(), 1e-12 * Q.norm());
}

// An integer matrix with determinant of +1 or -1 has an integer inverse, so integer vectors map
// one to one between the original and decorrelated spaces and the search loses no candidate.
TEST(Lambda, DecorrelationIsUnimodularAndKeepsDeterminant) {
  std::mt19937 rng(11);
  for (int n : {2, 4, 8, 15}) {
    const MatrixXd Q = random_spd(rng, n, 1.0);
    const auto f = detail::_ltdl(Q);
    const auto red = detail::_reduction(f.L, f.D);
    // Z integer-valued, |det Z| = 1.
    EXPECT_EQ(red.Z, red.Z.array().round().matrix()) << n;
    EXPECT_NEAR(std::abs(red.Z.determinant()), 1.0, 1e-9) << n;
    // Z^T Q Z = L'^T D' L', and the product of the conditional variances is det Q.
    const MatrixXd Qz = red.Z.transpose() * Q * red.Z;
    EXPECT_LT((red.L.transpose() * red.D.asDiagonal() * red.L - Qz).norm(), 1e-9 * Qz.norm()) << n;
    // Compared as a quotient to make the tolerance relative, since the determinant's size varies
    // greatly with n.
    EXPECT_NEAR(red.D.prod() / f.D.prod(), 1.0, 1e-9) << n;
    // Decorrelated: every |L'(i,j)| <= 1/2 below the diagonal after the final Gauss pass.
    for (int i = 1; i < n; ++i)
      for (int j = 0; j < i; ++j) EXPECT_LE(std::abs(red.L(i, j)), 0.5 + 1e-9) << n;
  }
}

TEST(Lambda, AgreesWithExhaustiveSearchOnRandomCases) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> u(-20.0, 20.0);
  int checked = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const int n = 2 + trial % 3;  // 2..4
    const MatrixXd Q = random_spd(rng, n, 0.05);
    VectorXd a(n);
    for (int i = 0; i < n; ++i) a[i] = u(rng);
    // The narrower box for n = 4 keeps enumeration at 6561 vectors instead of 28561.
    const Brute b = brute_force(a, Q, n == 4 ? 4 : 6);
    const auto r = lambda_resolve(a, Q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fixed, b.best) << "trial " << trial;
    EXPECT_NEAR(r->ratio, b.d2 / b.d1, 1e-6 * b.d2 / b.d1) << "trial " << trial;
    ++checked;
  }
  EXPECT_EQ(checked, 60);
}

TEST(Lambda, TextbookThreeDimensionalCase) {
  // The three-ambiguity example of the LAMBDA implementation report (de Jonge & Tiberius).
  VectorXd a(3);
  a << 5.45, 3.10, 2.97;
  MatrixXd Q(3, 3);
  Q << 6.290, 5.978, 0.544, 5.978, 6.292, 2.340, 0.544, 2.340, 6.288;
  const auto r = lambda_resolve(a, Q);
  ASSERT_TRUE(r);
  // Plain rounding gives (5, 3, 3) at a distance of about 1.245, but (5, 3, 4) lies at about
  // 0.218, so correlation decides the answer here.
  const Brute b = brute_force(a, Q, 8);
  EXPECT_EQ(r->fixed, b.best);
  EXPECT_NEAR(r->ratio, b.d2 / b.d1, 1e-9);
}

TEST(Lambda, WellConditionedDiagonalReturnsRoundedFloats) {
  VectorXd a(6);
  a << 1.2, -3.4, 7.45, 0.1, -0.3, 100.49;
  // Without correlation the distance is a sum of separate terms, so rounding each component is
  // optimal even with unequal variances.
  const MatrixXd Q = VectorXd::LinSpaced(6, 0.01, 0.06).asDiagonal();
  const auto r = lambda_resolve(a, Q);
  ASSERT_TRUE(r);
  VectorXd want(6);
  want << 1, -3, 7, 0, 0, 100;
  EXPECT_EQ(r->fixed, want);
}

TEST(Lambda, StepBoundReportsIncompleteSearch) {
  // Asking for more candidates than the bound allows steps forces the cut.
  const MatrixXd L = MatrixXd::Identity(3, 3);
  const VectorXd D = VectorXd::Ones(3);
  const auto s = detail::_search(L, D, VectorXd::Zero(3), 300000);
  EXPECT_FALSE(s.complete);
  EXPECT_EQ(s.steps, detail::LAMBDA_MAX_STEPS);
  EXPECT_FALSE(s.candidates.empty());
  EXPECT_TRUE(std::is_sorted(s.distances.begin(), s.distances.end()));
  const auto ok = detail::_search(L, D, VectorXd::Zero(3), 2);
  EXPECT_TRUE(ok.complete);
  ASSERT_EQ(ok.candidates.size(), 2u);
  EXPECT_EQ(ok.candidates[0], VectorXd::Zero(3));
  // Six unit vectors tie for second place at distance 1, so the distance is checked and not which
  // vector was returned.
  EXPECT_DOUBLE_EQ(ok.distances[1], 1.0);
}

TEST(Lambda, ReusedWorkspaceMatchesFreshOneBitForBit) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> u(-50.0, 50.0);
  LambdaWorkspace ws;
  // Sizes shrink, grow and repeat so that leftovers from a larger problem, or a missed resize,
  // would alter a later result.
  for (int n : {12, 3, 20, 5, 12}) {
    const MatrixXd Q = random_spd(rng, n, 0.02);
    VectorXd a(n);
    for (int i = 0; i < n; ++i) a[i] = u(rng);
    const auto fresh = lambda_resolve(a, Q, 2);
    const auto reused = lambda_resolve(a, Q, 2, ws);
    ASSERT_TRUE(fresh && reused);
    EXPECT_EQ(fresh->fixed, reused->fixed) << n;
    // Comparing bytes catches even a last-bit difference in rounding.
    EXPECT_EQ(std::memcmp(&fresh->ratio, &reused->ratio, sizeof(double)), 0) << n;
  }
}

}  // namespace
}  // namespace trv
