/*
 * Exposes zarvo::SetOpsStateArgs to Python as SetOpsStateArgs, with its unit as a scalar and its
 * operational state as an enumeration member.
 */
#include "vek/kel/bindings/opaque.hpp"

#include "bindings.hpp"
#include "kelbind/structure.hpp"
#include "zarvo/TypeTraits.hpp"
#include "zarvo/UnitArgs.hpp"

namespace {

class SetOpsStateArgsBinding : public kelbind::StructureBinding<SetOpsStateArgsBinding, zarvo::SetOpsStateArgs> {
 public:
  static constexpr const char* pyName = "SetOpsStateArgs";

  static void bindMembers(Members& members) {
    using zarvo::SetOpsStateArgs;
    // operational_state uses enumeration, so it converts as its enum type while unit stays a
    // scalar.
    members.scalar("unit", &SetOpsStateArgs::getUnit, &SetOpsStateArgs::setUnit)
        .enumeration("operational_state", &SetOpsStateArgs::getOperational_state, &SetOpsStateArgs::setOperational_state);
  }
};

}  // namespace

void bind_Zarvo_0009(pybind11::module_ m) { SetOpsStateArgsBinding::bind(m); }
