// Registry pair of the package tulmeraxstroke.
#include "tulmerax/rous/Maneuver.hpp"

// Default visibility exports both specializations from the shared library despite hidden defaults.
#define EXPORTED __attribute__((visibility("default")))

template <>
EXPORTED const char* vek::kel::KelTypeTraits<tulmerax::rous::Maneuver, true>::libraryName = "tulmeraxstroke";
// With libraryName, this forms the registry pair naming Maneuver.
template <>
EXPORTED const char* vek::kel::KelTypeTraits<tulmerax::rous::Maneuver, true>::name = "tulmeraxstroke_Maneuver";
