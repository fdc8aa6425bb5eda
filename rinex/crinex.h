// Hatanaka compact RINEX (CRINEX 1.0 for RINEX 2, 3.0 and 3.1 for RINEX 3 and 4) decoded back
// to RINEX observation text, as a byte source the readers stream through. Permanent networks
// publish nearly all their observation files this way (".crx", ".yyd", often gzipped too).
//
// Source: Y. Hatanaka (2008), "A Compression Format and Tools for GNSS Observation Data",
// Bulletin of the Geographical Survey Institute 55, and the behaviour of the reference
// decompressor of that format. In brief:
//   - two CRINEX header lines, then the RINEX header verbatim;
//   - per epoch, the epoch line (RINEX 2: columns 1-32 plus every satellite in one line;
//     RINEX 3: columns 1-41 plus the satellites) as text differences against the previous
//     one: a blank keeps the old character, "&" stands for a blank, anything else replaces.
//     A line starting with "&" (RINEX 2) or ">" (RINEX 3) is given in full and restarts every
//     data arc;
//   - one line with the receiver clock offset (empty when none), then one line per satellite:
//     the observables separated by single blanks, each either empty (missing), "N&value" (a
//     new arc of difference order N, N <= 5, with its first value) or the next N-th order
//     difference, all as integers in units of the last decimal; after the last blank the
//     loss-of-lock and strength characters, differenced as text against the satellite's
//     previous ones;
//   - event epochs (flag 2-5) are given in full with their records verbatim.
//
// Departures from the reference tool: a record that cannot be decoded (an arc continued that
// was never started, an unreadable number, a line cut short) does not stop the file; its
// epoch and those after it are passed over up to the next epoch given in full, with a
// warning naming the compact file's line and byte offset, exactly as the reference tool's
// skip mode does. More than 4 MiB of binary junk (a zero-filled or random tail) while looking
// for such an epoch ends the file with a warning.
#pragma once

#include <memory>
#include <string>

#include "rinex/byte_source.h"

namespace trv {

// The RINEX text of the compact RINEX read from `inner`. `name` labels warnings.
std::unique_ptr<ByteSource> crinex_source(std::unique_ptr<ByteSource> inner, std::string name);

}  // namespace trv
