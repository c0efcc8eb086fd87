/*
 * Builds every entity through one in-process Kel, using the library and type names from
 * KelTypeTraits, so tests get objects made the way the middleware makes them. altAz builds
 * positions the same way. Members<T> gives each tested structure fill, change, describe and
 * kDefault, so typed tests can compare whole entities as text. Both describe overloads print
 * "null" for an empty pointer instead of dereferencing it.
 */
#pragma once
// Shared helpers of the tests of the in-process zarvo implementation.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vek/kel/DroFactory.hpp"
#include "vek/kel/Kel.hpp"
#include "zarvo/zarvo.hpp"

namespace zarvo_test {

inline std::shared_ptr<vek::kel::Kel> inprocKel() {
  return vek::kel::DroFactory::getInstance().getKel("inproc://zarvo-inproc-tests");
}

// A new entity of T made by the middleware through T's registry pair.
template <class T>
std::shared_ptr<T> create() {
  using Names = vek::kel::KelTypeTraits<T, true>;
  // The shared_ptr takes ownership of the raw pointer that createDataEntityByName returns.
  return std::shared_ptr<T>(inprocKel()->createDataEntityByName<T>(Names::libraryName, Names::name));
}

inline std::shared_ptr<quenbirodal::AltAz> altAz(double alt, double az) {
  auto position = create<quenbirodal::AltAz>();
  position->setAlt(alt);
  position->setAz(az);
  return position;
}

inline std::string describe(const std::shared_ptr<quenbirodal::AltAz>& p) {
  if (!p) return "null";
  std::ostringstream out;
  out << "(" << p->getAlt() << "," << p->getAz() << ")";
  return out.str();
}

// Per structure: fill() sets every member to a value other than its default,
// change() alters every member again (nested entities in place), describe()
// shows every member, and kDefault is the description of a new entity.
template <class T>
struct Members;

template <>
struct Members<zarvo::LgsPositions> {
  // Describes six zero positions, six false flags and preset 0, matching what a new LgsPositions
  // holds.
  static constexpr const char* kDefault = "[(0,0)(0,0)(0,0)(0,0)(0,0)(0,0)] [000000] 0";
  static void fill(zarvo::LgsPositions& e) {
    std::vector<std::shared_ptr<quenbirodal::AltAz>> positions;
    // The points (0.001, -0.002) through (0.006, -0.012) differ from each other and from the
    // default.
    for (int i = 1; i <= 6; ++i) positions.push_back(altAz(i * 0.001, -i * 0.002));
    e.setLgs_position(positions);
    e.setApply_new_position(vek::kel::shared_vector<const bool>{true, false, true, true, false, true});
    e.setPreset_with_lpc(zarvo::PRESET_WITH_LPC);
  }
  static void change(zarvo::LgsPositions& e) {
    // Raises each held altitude by 1.0 in place, so a clone that shared AltAz objects would show
    // the change too; the flags and preset are replaced.
    for (auto& position : e.getLgs_position()) position->setAlt(position->getAlt() + 1.0);
    e.setApply_new_position(vek::kel::shared_vector<const bool>{false, false, false, false, false, false});
    e.setPreset_with_lpc(zarvo::BLIND_PRESET);
  }
  static std::string describe(zarvo::LgsPositions& e) {
    std::string text = "[";
    for (auto& position : e.getLgs_position()) text += zarvo_test::describe(position);
    text += "] [";
    for (bool flag : e.getApply_new_position()) text += flag ? "1" : "0";
    return text + "] " + std::to_string(e.getPreset_with_lpc());
  }
};

// The unit-argument structures differ only in their value member.
template <class T, class Value, Value (T::*Get)(), void (T::*Set)(Value)>
struct UnitMembers {
  // The Get and Set member pointers let one template serve every unit-argument type. The unit goes
  // to 3 on fill and then up by 2 on change (3 to 5), so change always alters the description.
  static std::string show(Value v) {
    std::ostringstream out;
    out << v;
    return out.str();
  }
  static void fill(T& e, Value v) {
    e.setUnit(3);
    (e.*Set)(v);
  }
  static void change(T& e, Value v) {
    e.setUnit(e.getUnit() + 2);
    (e.*Set)(v);
  }
  // A bool streams as 1 or 0, which is why the bool defaults are "0".
  static std::string describe(T& e) { return "unit " + std::to_string(e.getUnit()) + " " + show((e.*Get)()); }
};

// Concatenates the literal "unit 0 " with Default to form kDefault, and forwards Filled and
// Changed as the values for fill and change.
#define ZARVO_TEST_UNIT_MEMBERS(T, Value, Get, Set, Default, Filled, Changed)     \
  template <>                                                                    \
  struct Members<zarvo::T> : UnitMembers<zarvo::T, Value, &zarvo::T::Get, &zarvo::T::Set> { \
    static constexpr const char* kDefault = "unit 0 " Default;                   \
    static void fill(zarvo::T& e) { UnitMembers::fill(e, Filled); }              \
    static void change(zarvo::T& e) { UnitMembers::change(e, Changed); }         \
  };

ZARVO_TEST_UNIT_MEMBERS(EnablePositionStreamArgs, bool, getEnabled, setEnabled, "0", true, false)
ZARVO_TEST_UNIT_MEMBERS(SetActiveArgs, bool, getActive, setActive, "0", true, false)
ZARVO_TEST_UNIT_MEMBERS(SetJlmIgnoreArgs, bool, getIgnore, setIgnore, "0", true, false)
ZARVO_TEST_UNIT_MEMBERS(SetJlmParkPosArgs, zarvo::LgsJlmParkPos, getPark_pos, setPark_pos, "0", zarvo::HOMEPOS,
                        zarvo::CENTER)
ZARVO_TEST_UNIT_MEMBERS(SetLaserDetuningArgs, bool, getDetuned, setDetuned, "0", true, false)
ZARVO_TEST_UNIT_MEMBERS(SetFocusOffsetArgs, double, getOffset, setOffset, "0", 1250.5, -3.25)
ZARVO_TEST_UNIT_MEMBERS(SetOpsStateArgs, zarvo::LgsOperationalState, getOperational_state, setOperational_state,
                        "0", zarvo::PROPAGATE, zarvo::READY)
#undef ZARVO_TEST_UNIT_MEMBERS

template <>
struct Members<zarvo::SetOffsetPosArgs> {
  // A new entity holds a (0,0) offset rather than null.
  static constexpr const char* kDefault = "unit 0 (0,0)";
  static void fill(zarvo::SetOffsetPosArgs& e) {
    e.setUnit(5);
    e.setOffset(altAz(0.25, -0.5));
  }
  static void change(zarvo::SetOffsetPosArgs& e) {
    e.setUnit(e.getUnit() + 2);
    // Changes the azimuth of the held point in place, so a clone sharing that point would change
    // with it.
    e.getOffset()->setAz(e.getOffset()->getAz() + 1.0);
  }
  static std::string describe(zarvo::SetOffsetPosArgs& e) {
    return "unit " + std::to_string(e.getUnit()) + " " + zarvo_test::describe(e.getOffset());
  }
};

// Lets any entity pointer be described through its Members specialization.
template <class T>
std::string describe(const std::shared_ptr<T>& e) {
  return e ? Members<T>::describe(*e) : "null";
}

}  // namespace zarvo_test
