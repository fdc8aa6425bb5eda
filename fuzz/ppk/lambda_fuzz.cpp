// LAMBDA on arbitrary float ambiguities and covariances: it must return (or decline) without
// crashing or hanging, whatever the numbers (NaN, infinities, huge or tiny values, singular
// or indefinite matrices). Input layout: one byte for the size (1..12) and the mode, then
// doubles for the float vector and an n x n matrix B (missing bytes are zero). Mode 0 uses
// Q = B B^T + 1e-9 I (positive definite for finite B), mode 1 uses B as it stands.
#include <cmath>
#include <cstdint>
#include <cstring>

#include <Eigen/Core>

#include "ppk/lambda.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int n = 1 + data[0] % 12;
  const bool raw = (data[0] / 12) % 2 == 1;
  ++data;
  --size;
  auto next = [&]() {
    double v = 0.0;
    if (size >= sizeof v) {
      std::memcpy(&v, data, sizeof v);
      data += sizeof v;
      size -= sizeof v;
    }
    return v;
  };
  Eigen::VectorXd a(n);
  for (int i = 0; i < n; ++i) a[i] = next();
  Eigen::MatrixXd B(n, n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) B(r, c) = next();
  const Eigen::MatrixXd Q = raw ? B : Eigen::MatrixXd(B * B.transpose() + 1e-9 * Eigen::MatrixXd::Identity(n, n));

  const auto r = trv::lambda_resolve(a, Q, 2);
  if (!r) return 0;
  if (r->fixed.size() != n) __builtin_trap();
  // With moderate finite inputs the best candidate is never farther than the second.
  const bool moderate = a.allFinite() && Q.allFinite() && a.cwiseAbs().maxCoeff() < 1e6 &&
                        Q.cwiseAbs().maxCoeff() < 1e6 && Q.cwiseAbs().maxCoeff() > 1e-6;
  if (moderate && r->ratio < 1.0) __builtin_trap();
  return 0;
}
