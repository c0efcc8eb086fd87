// Registry pair of the package quenbirodal.
#include "quenbirodal/AltAz.hpp"

// Default visibility keeps the two name definitions below exported even when the library hides its
// symbols.
#define EXPORTED __attribute__((visibility("default")))

template <>
EXPORTED const char* vek::kel::KelTypeTraits<quenbirodal::AltAz, true>::libraryName = "quenbirodal";
template <>
EXPORTED const char* vek::kel::KelTypeTraits<quenbirodal::AltAz, true>::name = "quenbirodal_AltAz";
