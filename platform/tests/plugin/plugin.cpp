// Implementation library of the test package "kelplugin".
#include "Loaded.hpp"
#include "vek/kel/transport/TypeSupport.hpp"

// These name strings are the pair that createDataEntityByName("kelplugin", "kelplugin_Loaded")
// looks up. The registration below binds that pair to LoadedImpl.
template <>
const char* vek::kel::KelTypeTraits<kelplugin::Loaded, true>::libraryName = "kelplugin";
template <>
const char* vek::kel::KelTypeTraits<kelplugin::Loaded, true>::name = "kelplugin_Loaded";

namespace {

class LoadedImpl final : public kelplugin::Loaded {
 public:
  std::unique_ptr<Loaded> clone() const override { return std::make_unique<LoadedImpl>(*this); }
  // Every Loaded has the same key, because the type carries no key field.
  bool keyEquals(const Loaded&) const override { return true; }
  std::string getText() const override { return "from the plug-in"; }
};

}  // namespace

KEL_TRANSPORT_REGISTER(kelplugin) { vek::kel::transport::registerDataType<kelplugin::Loaded, LoadedImpl>(); }
