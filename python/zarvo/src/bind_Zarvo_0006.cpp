/*
 * Exposes zarvo::SetOffsetPosArgs to Python as SetOffsetPosArgs, pairing a scalar unit with a
 * nested offset structure.
 */
#include "vek/kel/bindings/opaque.hpp"

#include "bindings.hpp"
#include "kelbind/structure.hpp"
#include "zarvo/TypeTraits.hpp"
#include "zarvo/UnitArgs.hpp"

namespace {

class SetOffsetPosArgsBinding : public kelbind::StructureBinding<SetOffsetPosArgsBinding, zarvo::SetOffsetPosArgs> {
 public:
  static constexpr const char* pyName = "SetOffsetPosArgs";

  static void bindMembers(Members& members) {
    using zarvo::SetOffsetPosArgs;
    // offset is bound with structure, so it converts as a whole nested structure rather than as a
    // single scalar value.
    members.scalar("unit", &SetOffsetPosArgs::getUnit, &SetOffsetPosArgs::setUnit)
        .structure("offset", &SetOffsetPosArgs::getOffset, &SetOffsetPosArgs::setOffset);
  }
};

}  // namespace

void bind_Zarvo_0006(pybind11::module_ m) { SetOffsetPosArgsBinding::bind(m); }
