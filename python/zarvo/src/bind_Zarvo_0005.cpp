/*
 * Exposes zarvo::SetJlmParkPosArgs to Python as SetJlmParkPosArgs, with its unit as a scalar and
 * its park position as an enumeration member.
 */
#include "vek/kel/bindings/opaque.hpp"

#include "bindings.hpp"
#include "kelbind/structure.hpp"
#include "zarvo/TypeTraits.hpp"
#include "zarvo/UnitArgs.hpp"

namespace {

class SetJlmParkPosArgsBinding : public kelbind::StructureBinding<SetJlmParkPosArgsBinding, zarvo::SetJlmParkPosArgs> {
 public:
  static constexpr const char* pyName = "SetJlmParkPosArgs";

  static void bindMembers(Members& members) {
    using zarvo::SetJlmParkPosArgs;
    // park_pos goes through enumeration rather than scalar, so it converts as its enum type
    // instead of as a plain value.
    members.scalar("unit", &SetJlmParkPosArgs::getUnit, &SetJlmParkPosArgs::setUnit)
        .enumeration("park_pos", &SetJlmParkPosArgs::getPark_pos, &SetJlmParkPosArgs::setPark_pos);
  }
};

}  // namespace

void bind_Zarvo_0005(pybind11::module_ m) { SetJlmParkPosArgsBinding::bind(m); }
