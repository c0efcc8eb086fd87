/*
 * Exposes tulmerax::rous::Maneuver to Python as Maneuver. Its three members are scalars, each read
 * and written through the structure's own getter and setter, and module start-up passes this the
 * Tulmerax.Rous submodule.
 */
#include "vek/kel/bindings/opaque.hpp"

#include "bindings.hpp"
#include "kelbind/structure.hpp"
#include "tulmerax/rous/Maneuver.hpp"

namespace {

class ManeuverBinding : public kelbind::StructureBinding<ManeuverBinding, tulmerax::rous::Maneuver> {
 public:
  static constexpr const char* pyName = "Maneuver";

  static void bindMembers(Members& members) {
    using tulmerax::rous::Maneuver;
    // Each call returns the members object, so the next member chains on; every pair is given
    // getter first, then setter.
    members.scalar("counter_act", &Maneuver::getCounter_act, &Maneuver::setCounter_act)
        .scalar("status", &Maneuver::getStatus, &Maneuver::setStatus)
        .scalar("maneuver_in_progress", &Maneuver::getManeuver_in_progress, &Maneuver::setManeuver_in_progress);
  }
};

}  // namespace

void bind_Tulmeraxstroke_0001(pybind11::module_ m) { ManeuverBinding::bind(m); }
