/*
 * Exposes zarvo::SetActiveArgs to Python as SetActiveArgs, binding unit and active as scalar
 * members through the structure's getters and setters.
 */
#include "vek/kel/bindings/opaque.hpp"

#include "bindings.hpp"
#include "kelbind/structure.hpp"
#include "zarvo/TypeTraits.hpp"
#include "zarvo/UnitArgs.hpp"

namespace {

class SetActiveArgsBinding : public kelbind::StructureBinding<SetActiveArgsBinding, zarvo::SetActiveArgs> {
 public:
  static constexpr const char* pyName = "SetActiveArgs";

  static void bindMembers(Members& members) {
    using zarvo::SetActiveArgs;
    // Both members are plain scalars; neither needs a nested or enumeration conversion.
    members.scalar("unit", &SetActiveArgs::getUnit, &SetActiveArgs::setUnit)
        .scalar("active", &SetActiveArgs::getActive, &SetActiveArgs::setActive);
  }
};

}  // namespace

void bind_Zarvo_0003(pybind11::module_ m) { SetActiveArgsBinding::bind(m); }
