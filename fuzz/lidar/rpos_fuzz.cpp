// RPOS bytes -> parse, re-encode (must give the input back), then correct the records against
// a PPK track made from the records themselves (exercises the validity and fit guards).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/error.h"
#include "lidar/lidar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  trv::RposFile f;
  try {
    f = trv::parse_rpos(bytes);
  } catch (const trv::Error&) {
    return 0;
  }
  const auto back = trv::encode_rpos(f.header, f.records, f.tail);
  if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();

  std::vector<double> t;
  std::vector<trv::Vec3> x;
  for (const trv::RposRecord& r : f.records) {
    t.push_back(r.time());
    x.push_back(trv::detail::_geodetic_to_ecef(r.lat, r.lon, r.height + 100.0));
  }
  // Stretch a short file to the 20 epochs the fit needs, with the same times repeated.
  for (std::size_t i = 0; !f.records.empty() && t.size() < 24; ++i) {
    t.push_back(t[i]);
    x.push_back(x[i]);
  }
  const std::vector<std::uint8_t> ok(t.size(), 1);
  try {
    trv::CorrectionOptions opt;
    opt.knot_s = 0.5;
    opt.lever_knot_s = 2.0;
    const auto res = trv::correct_trajectory(f.records, t, x, ok, opt);
    if (res.records.size() != f.records.size()) std::abort();
  } catch (const trv::Error&) {
  }
  return 0;
}
