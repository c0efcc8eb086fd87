#pragma once
// The in-process AltAz, for implementation libraries of packages that nest it.
#include <memory>

#include "quenbirodal/AltAz.hpp"

namespace kel_inproc {

// A new AltAz entity of libkel-inproc-quenbirodal with the given angles (radians).
__attribute__((visibility("default"))) std::unique_ptr<quenbirodal::AltAz> newAltAz(double alt = 0.0,
                                                                                      double az = 0.0);

}  // namespace kel_inproc
