#pragma once

namespace vek::kel {

// Registry pair of a type: the interface library of a package defines, for each
// of its types, an explicit specialisation of the two data members. The
// middleware finds the transport's implementation of the type by these names.
template <class T, bool B>
struct KelTypeTraits {
  static const char* libraryName;
  static const char* name;
};

}  // namespace vek::kel
