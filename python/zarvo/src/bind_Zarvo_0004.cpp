/*
 * Exposes zarvo::SetJlmIgnoreArgs to Python as SetJlmIgnoreArgs, with unit and ignore bound as
 * scalar members through the structure's getter and setter pairs.
 */
#include "vek/kel/bindings/opaque.hpp"

#include "bindings.hpp"
#include "kelbind/structure.hpp"
#include "zarvo/TypeTraits.hpp"
#include "zarvo/UnitArgs.hpp"

namespace {

class SetJlmIgnoreArgsBinding : public kelbind::StructureBinding<SetJlmIgnoreArgsBinding, zarvo::SetJlmIgnoreArgs> {
 public:
  static constexpr const char* pyName = "SetJlmIgnoreArgs";

  static void bindMembers(Members& members) {
    using zarvo::SetJlmIgnoreArgs;
    // Each pair is getter, then setter, in the order the structure binding expects.
    members.scalar("unit", &SetJlmIgnoreArgs::getUnit, &SetJlmIgnoreArgs::setUnit)
        .scalar("ignore", &SetJlmIgnoreArgs::getIgnore, &SetJlmIgnoreArgs::setIgnore);
  }
};

}  // namespace

void bind_Zarvo_0004(pybind11::module_ m) { SetJlmIgnoreArgsBinding::bind(m); }
