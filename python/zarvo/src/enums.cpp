/*
 * Exposes the package's C++ enumerations to Python: registerEnums calls registerEnum once per
 * enumeration with its Python name and name-value pairs, and registerEnum builds the binding, adds
 * each pair in list order and exports them.
 */
#include "vek/kel/bindings/opaque.hpp"

#include "enums.hpp"

#include <initializer_list>
#include <utility>

#include "zarvo/Enums.hpp"

namespace py = pybind11;

namespace zarvo::binding {
namespace {

// Not arithmetic: the binding layer then gives equality by integer value
// (also with plain ints and other enumerations), hashing, and no ordering.
template <class E>
void registerEnum(py::module_& scope, const char* name,
                  std::initializer_list<std::pair<const char*, E>> enumerators) {
  py::enum_<E> cls(scope, name);
  for (const auto& [enumerator, value] : enumerators) cls.value(enumerator, value);
  // Copies each enumerator into scope as well, so with the Zarvo submodule as scope, SKY is
  // reachable both as LgsTrackingMode.SKY and directly beside the type.
  cls.export_values();
}

}  // namespace

void registerEnums(py::module_& scope) {
  registerEnum<LgsPresetWithLpcMode>(scope, "LgsPresetWithLpcMode",
                                     {{"BLIND_PRESET", BLIND_PRESET}, {"PRESET_WITH_LPC", PRESET_WITH_LPC}});
  registerEnum<LgsTrackingMode>(scope, "LgsTrackingMode", {{"NONE", NONE}, {"PUPIL", PUPIL}, {"SKY", SKY}});
  registerEnum<LgsJlmParkPos>(scope, "LgsJlmParkPos", {{"CENTER", CENTER}, {"HOMEPOS", HOMEPOS}});
  registerEnum<LgsOperationalMode>(
      scope, "LgsOperationalMode",
      {{"STANDALONE", STANDALONE}, {"INSTRUMENT_1", INSTRUMENT_1}, {"INSTRUMENT_2", INSTRUMENT_2}});
  registerEnum<LgsOperationalState>(scope, "LgsOperationalState",
                                    {{"IDLE", IDLE}, {"READY", READY}, {"PROPAGATE", PROPAGATE}});
}

}  // namespace zarvo::binding
