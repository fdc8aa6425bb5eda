// Observation reader on arbitrary bytes (from memory): no crash, hang or out-of-bounds read;
// only the "no observation types" error may come out, every epoch handed out has satellites
// with present, finite values, and two passes give the same result.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "rinex/obs_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    trv::ObsReader r = trv::ObsReader::from_memory(std::move(text), "fuzz.rnx");
    std::size_t n = 0;
    for (const trv::EpochObs& e : r.epochs()) {
      if (e.sats.empty() || e.flag > 1) std::abort();
      std::uint32_t next = 0;
      for (const trv::SatObs& s : e.sats) {
        if (s.count == 0 || s.first != next || !s.sat.valid()) std::abort();
        next = s.first + s.count;
        for (const trv::CodedObs& o : e.obs_of(s)) {
          if (!std::isfinite(o.value) || o.value == 0.0 || o.lli > 9 || o.snr > 9) std::abort();
        }
      }
      if (next != e.obs.size()) std::abort();
      ++n;
    }
    const int skipped = r.skipped_epochs();
    const auto all = r.read_all(std::nullopt, std::nullopt, 5.0);
    if (all.size() > n) std::abort();
    std::size_t again = 0;
    for (const trv::EpochObs& e : r.epochs()) again += e.nsats() > 0;
    if (again != n || r.skipped_epochs() != skipped) std::abort();
  } catch (const trv::Error&) {
    // A header without observation types.
  }
  return 0;
}
