/*
 * Exposes zarvo::SetLaserDetuningArgs to Python as SetLaserDetuningArgs, with unit and detuned as
 * scalar members read and written through the structure's getters and setters.
 */
#include "vek/kel/bindings/opaque.hpp"

#include "bindings.hpp"
#include "kelbind/structure.hpp"
#include "zarvo/TypeTraits.hpp"
#include "zarvo/UnitArgs.hpp"

namespace {

class SetLaserDetuningArgsBinding : public kelbind::StructureBinding<SetLaserDetuningArgsBinding, zarvo::SetLaserDetuningArgs> {
 public:
  static constexpr const char* pyName = "SetLaserDetuningArgs";

  static void bindMembers(Members& members) {
    using zarvo::SetLaserDetuningArgs;
    // detuned is a scalar here, converted directly like unit and not through enumeration.
    members.scalar("unit", &SetLaserDetuningArgs::getUnit, &SetLaserDetuningArgs::setUnit)
        .scalar("detuned", &SetLaserDetuningArgs::getDetuned, &SetLaserDetuningArgs::setDetuned);
  }
};

}  // namespace

void bind_Zarvo_0007(pybind11::module_ m) { SetLaserDetuningArgsBinding::bind(m); }
