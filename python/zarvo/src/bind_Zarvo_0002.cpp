/*
 * Exposes zarvo::EnablePositionStreamArgs to Python as EnablePositionStreamArgs, with its unit and
 * enabled flag as scalar members, read and written through the argument structure's getters and
 * setters.
 */
#include "vek/kel/bindings/opaque.hpp"

#include "bindings.hpp"
#include "kelbind/structure.hpp"
#include "zarvo/TypeTraits.hpp"
#include "zarvo/UnitArgs.hpp"

namespace {

class EnablePositionStreamArgsBinding : public kelbind::StructureBinding<EnablePositionStreamArgsBinding, zarvo::EnablePositionStreamArgs> {
 public:
  static constexpr const char* pyName = "EnablePositionStreamArgs";

  static void bindMembers(Members& members) {
    using zarvo::EnablePositionStreamArgs;
    // unit comes first, as in the other argument bindings of this module.
    members.scalar("unit", &EnablePositionStreamArgs::getUnit, &EnablePositionStreamArgs::setUnit)
        .scalar("enabled", &EnablePositionStreamArgs::getEnabled, &EnablePositionStreamArgs::setEnabled);
  }
};

}  // namespace

void bind_Zarvo_0002(pybind11::module_ m) { EnablePositionStreamArgsBinding::bind(m); }
