// Serialisation hooks for the core value types, for records that cross process boundaries.
// The templates need no cereal header: any archive with a variadic operator() works, and
// cereal finds these by argument-dependent lookup. Eigen vectors are written component-wise
// through `serialize_vec3` by the records that hold them.
#pragma once

#include "core/coords.h"
#include "core/gps_time.h"

namespace trv {

template <class Archive>
void serialize(Archive& ar, GPSTime& t) {
  ar(t.week, t.tow);
}

template <class Archive>
void serialize(Archive& ar, Geodetic& g) {
  ar(g.lat, g.lon, g.height);
}

// Writes or reads the three components of an ECEF or ENU vector in x, y, z order.
template <class Archive>
void serialize_vec3(Archive& ar, Vec3& v) {
  ar(v[0], v[1], v[2]);
}

}  // namespace trv
