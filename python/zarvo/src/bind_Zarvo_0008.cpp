/*
 * Exposes zarvo::SetFocusOffsetArgs to Python as SetFocusOffsetArgs, with unit and offset both
 * bound as scalar members through the structure's accessors.
 */
#include "vek/kel/bindings/opaque.hpp"

#include "bindings.hpp"
#include "kelbind/structure.hpp"
#include "zarvo/TypeTraits.hpp"
#include "zarvo/UnitArgs.hpp"

namespace {

class SetFocusOffsetArgsBinding : public kelbind::StructureBinding<SetFocusOffsetArgsBinding, zarvo::SetFocusOffsetArgs> {
 public:
  static constexpr const char* pyName = "SetFocusOffsetArgs";

  static void bindMembers(Members& members) {
    using zarvo::SetFocusOffsetArgs;
    // Unlike SetOffsetPosArgs, whose offset is a nested structure, this offset is bound as a
    // scalar.
    members.scalar("unit", &SetFocusOffsetArgs::getUnit, &SetFocusOffsetArgs::setUnit)
        .scalar("offset", &SetFocusOffsetArgs::getOffset, &SetFocusOffsetArgs::setOffset);
  }
};

}  // namespace

void bind_Zarvo_0008(pybind11::module_ m) { SetFocusOffsetArgsBinding::bind(m); }
