// The native interface types: exception, enumerations, and the shape of the
// abstract entity and command interfaces (signatures, bases, operation order).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zarvo/zarvo.hpp"

namespace {

using vek::kel::KelException;
using zarvo::LgsException;

// ---------------------------------------------------------------- exception

struct ExceptionCase {
  // The name generator of the instantiation below turns the label into the test-name suffix. Each
  // label must therefore be unique and use only letters, digits and underscores.
  const char* label;
  std::string desc;
  // The cases use zero, a positive code, a negative code and both int32_t extremes, so a narrowing
  // or sign change in getCode would show.
  int32_t code;
};

class LgsExceptionTest : public ::testing::TestWithParam<ExceptionCase> {};

// what() ignores the description. Even the case whose description equals the what() text only
// checks that the accessors return the constructor's arguments unchanged.
TEST_P(LgsExceptionTest, WhatIsFixedAndAttributesAreKept) {
  const auto& c = GetParam();
  // The constructor gives KelException an empty message and stores desc and code in a freshly
  // allocated Attributes record.
  const LgsException e(c.desc, c.code);
  EXPECT_STREQ(e.what(), "::zarvo::LgsException");
  EXPECT_EQ(e.getDesc(), c.desc);
  EXPECT_EQ(e.getCode(), c.code);
}

// The implicit copy constructor and copy assignment copy attributes_, a shared_ptr, so both copies
// point at the original's record.
TEST_P(LgsExceptionTest, CopiesReportTheSameDescriptionAndCode) {
  const auto& c = GetParam();
  const LgsException original(c.desc, c.code);
  const LgsException copy(original);  // NOLINT(performance-unnecessary-copy-initialization)
  LgsException assigned("other", -1);
  // Assigning over an exception built with "other" and -1 must replace both of its attributes, not
  // just one.
  assigned = original;
  for (const LgsException* e : std::array<const LgsException*, 2>{&copy, &assigned}) {
    EXPECT_EQ(e->getDesc(), c.desc);
    EXPECT_EQ(e->getCode(), c.code);
    EXPECT_STREQ(e->what(), "::zarvo::LgsException");
  }
}

// Catching by std::runtime_error and by KelException only works if both are public, unambiguous
// bases, so this also checks the hierarchy at run time.
TEST_P(LgsExceptionTest, CaughtThroughEveryBase) {
  const auto& c = GetParam();
  try {
    throw LgsException(c.desc, c.code);
  } catch (const std::runtime_error& e) {
    // The message does not carry the description; the exception itself does.
    EXPECT_STREQ(e.what(), "::zarvo::LgsException");
    // dynamic_cast recovers the full type from the base reference. This relies on run-time type
    // information agreeing across libraries, which is what ZARVO_API's default visibility
    // provides.
    const auto* lgs = dynamic_cast<const LgsException*>(&e);
    ASSERT_NE(lgs, nullptr);
    EXPECT_EQ(lgs->getDesc(), c.desc);
    EXPECT_EQ(lgs->getCode(), c.code);
  }
  try {
    throw LgsException(c.desc, c.code);
  } catch (const KelException& e) {
    EXPECT_STREQ(e.what(), "::zarvo::LgsException");
  }
  try {
    throw LgsException(c.desc, c.code);
  } catch (const LgsException& caught) {
    // The copy shares the caught exception's record, so its attributes stay readable after the
    // handler ends and the caught object is destroyed.
    const LgsException copy = caught;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.getDesc(), c.desc);
    EXPECT_EQ(copy.getCode(), c.code);
  }
}

// Tests are named from the labels, for example
// Values/LgsExceptionTest.WhatIsFixedAndAttributesAreKept/Typical. The NUL case uses the length
// constructor so the string keeps all 10 characters; a plain literal would stop at "nul".
INSTANTIATE_TEST_SUITE_P(
    Values, LgsExceptionTest,
    ::testing::Values(ExceptionCase{"Empty", "", 0},
                      ExceptionCase{"Typical", "offset refused: position stream enabled", 42},
                      ExceptionCase{"DescriptionLikeWhat", "::zarvo::LgsException", -7},
                      ExceptionCase{"LongDescriptionMaxCode", std::string(1000, 'x'), std::numeric_limits<int32_t>::max()},
                      ExceptionCase{"NulInsideMinCode", std::string("nul\0inside", 10), std::numeric_limits<int32_t>::min()}),
    [](const auto& info) { return std::string(info.param.label); });

// Besides the bases, this fixes the size. The sizeof check fails as soon as LgsException gains any
// data member beyond the shared pointer to its record.
TEST(LgsExceptionShape, DerivesFromTheMiddlewareExceptionAndKeepsOneRecord) {
  static_assert(std::is_base_of_v<KelException, LgsException>);
  static_assert(std::is_base_of_v<std::runtime_error, LgsException>);
  static_assert(std::has_virtual_destructor_v<LgsException>);
  static_assert(std::is_same_v<decltype(LgsException::Attributes::desc), std::string>);
  static_assert(std::is_same_v<decltype(LgsException::Attributes::code), int32_t>);
  // The only data beyond the base is the shared pointer to the record.
  static_assert(sizeof(LgsException) == sizeof(KelException) + sizeof(std::shared_ptr<LgsException::Attributes>));
  // Value-initialising Attributes gives an empty desc and a zero code. code has no default member
  // initializer, so only the empty braces make it zero.
  const LgsException::Attributes fresh{};
  EXPECT_EQ(fresh.desc, "");
  EXPECT_EQ(fresh.code, 0);
}

// ------------------------------------------------------------- enumerations

template <class E>
constexpr bool isUnscopedUnsigned =
    std::is_enum_v<E> && std::is_same_v<std::underlying_type_t<E>, unsigned int> && std::is_convertible_v<E, unsigned int>;

// All five enumerations must stay unscoped with underlying type unsigned int. EnumeratorCase
// depends on their enumerators converting to unsigned int implicitly.
static_assert(isUnscopedUnsigned<zarvo::LgsPresetWithLpcMode>);
static_assert(isUnscopedUnsigned<zarvo::LgsTrackingMode>);
static_assert(isUnscopedUnsigned<zarvo::LgsJlmParkPos>);
static_assert(isUnscopedUnsigned<zarvo::LgsOperationalMode>);
static_assert(isUnscopedUnsigned<zarvo::LgsOperationalState>);

// value is the enumerator converted and position is its index in the declaration. The two differ
// if an enumerator is reordered or given an explicit value.
struct EnumeratorCase {
  const char* name;
  unsigned int value;  // converted implicitly from the enumerator
  unsigned int position;
};

class EnumeratorTest : public ::testing::TestWithParam<EnumeratorCase> {};

// The failure message carries the enumerator name, because the two numbers alone do not show which
// enumerator failed.
TEST_P(EnumeratorTest, ValueIsItsPosition) { EXPECT_EQ(GetParam().value, GetParam().position) << GetParam().name; }

// The list covers all 13 enumerators of Enums.hpp. Their names double as test names, and being
// unscoped enumerators in one namespace, they are already unique.
INSTANTIATE_TEST_SUITE_P(
    All, EnumeratorTest,
    ::testing::Values(EnumeratorCase{"BLIND_PRESET", zarvo::BLIND_PRESET, 0},
                      EnumeratorCase{"PRESET_WITH_LPC", zarvo::PRESET_WITH_LPC, 1}, EnumeratorCase{"NONE", zarvo::NONE, 0},
                      EnumeratorCase{"PUPIL", zarvo::PUPIL, 1}, EnumeratorCase{"SKY", zarvo::SKY, 2},
                      EnumeratorCase{"CENTER", zarvo::CENTER, 0}, EnumeratorCase{"HOMEPOS", zarvo::HOMEPOS, 1},
                      EnumeratorCase{"STANDALONE", zarvo::STANDALONE, 0},
                      EnumeratorCase{"INSTRUMENT_1", zarvo::INSTRUMENT_1, 1},
                      EnumeratorCase{"INSTRUMENT_2", zarvo::INSTRUMENT_2, 2}, EnumeratorCase{"IDLE", zarvo::IDLE, 0},
                      EnumeratorCase{"READY", zarvo::READY, 1}, EnumeratorCase{"PROPAGATE", zarvo::PROPAGATE, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------------------- signatures

template <class T>
using Ptr = const std::shared_ptr<T>&;

// Compares the type of &CLASS::OP with an expected pointer-to-member type. The return type,
// parameters, const-qualification and declaring class must all match. The macro is variadic so the
// expected type may contain commas.
#define ZARVO_EXPECT_SIGNATURE(CLASS, OP, ...) \
  static_assert(std::is_same_v<decltype(&CLASS::OP), __VA_ARGS__>, #CLASS "::" #OP " has another signature")

// Checks the twelve commands of a command interface plus its static serviceDescription, with R as
// the return type shared by all twelve.
#define ZARVO_EXPECT_COMMANDS(CLASS, R)                                                               \
  ZARVO_EXPECT_SIGNATURE(CLASS, SetAsterism, R (CLASS::*)(Ptr<zarvo::LgsPositions>));                 \
  ZARVO_EXPECT_SIGNATURE(CLASS, SetTrackingMode, R (CLASS::*)(zarvo::LgsTrackingMode));               \
  ZARVO_EXPECT_SIGNATURE(CLASS, SetOpsMode, R (CLASS::*)(zarvo::LgsOperationalMode));                 \
  ZARVO_EXPECT_SIGNATURE(CLASS, EnablePositionStream, R (CLASS::*)(Ptr<zarvo::EnablePositionStreamArgs>)); \
  ZARVO_EXPECT_SIGNATURE(CLASS, SetActive, R (CLASS::*)(Ptr<zarvo::SetActiveArgs>));                  \
  ZARVO_EXPECT_SIGNATURE(CLASS, SetJlmIgnore, R (CLASS::*)(Ptr<zarvo::SetJlmIgnoreArgs>));            \
  ZARVO_EXPECT_SIGNATURE(CLASS, SetJlmParkPos, R (CLASS::*)(Ptr<zarvo::SetJlmParkPosArgs>));          \
  ZARVO_EXPECT_SIGNATURE(CLASS, SetJlmOffsetPos, R (CLASS::*)(Ptr<zarvo::SetOffsetPosArgs>));         \
  ZARVO_EXPECT_SIGNATURE(CLASS, SetFsmOffsetPos, R (CLASS::*)(Ptr<zarvo::SetOffsetPosArgs>));         \
  ZARVO_EXPECT_SIGNATURE(CLASS, SetLaserDetuning, R (CLASS::*)(Ptr<zarvo::SetLaserDetuningArgs>));    \
  ZARVO_EXPECT_SIGNATURE(CLASS, SetFocusOffset, R (CLASS::*)(Ptr<zarvo::SetFocusOffsetArgs>));        \
  ZARVO_EXPECT_SIGNATURE(CLASS, SetOpsState, R (CLASS::*)(Ptr<zarvo::SetOpsStateArgs>));              \
  static_assert(std::is_same_v<decltype(&CLASS::serviceDescription), std::string (*)()>)

// boost::future here is the Boost.Thread version-4 type that Commands.hpp forces through
// BOOST_THREAD_VERSION.
ZARVO_EXPECT_COMMANDS(zarvo::Commands, std::string);
ZARVO_EXPECT_COMMANDS(zarvo::AsyncCommands, boost::future<std::string>);

// These are the four const members every data entity begins with, each returning unique_ptr of T
// itself.
#define ZARVO_EXPECT_ENTITY_HEAD(T)                                                   \
  ZARVO_EXPECT_SIGNATURE(T, clone, std::unique_ptr<T> (T::*)() const);                \
  ZARVO_EXPECT_SIGNATURE(T, keyEquals, bool (T::*)(const T&) const);                  \
  ZARVO_EXPECT_SIGNATURE(T, cloneKey, std::unique_ptr<T> (T::*)() const);             \
  ZARVO_EXPECT_SIGNATURE(T, hasKey, bool (T::*)() const)

// Covers argument structures whose value is passed and returned by value. SetOffsetPosArgs takes
// its AltAz by const reference, so it is checked by hand.
#define ZARVO_EXPECT_UNIT_ARGS(T, GET, SET, V)           \
  ZARVO_EXPECT_ENTITY_HEAD(T);                           \
  ZARVO_EXPECT_SIGNATURE(T, getUnit, int32_t (T::*)());  \
  ZARVO_EXPECT_SIGNATURE(T, setUnit, void (T::*)(int32_t)); \
  ZARVO_EXPECT_SIGNATURE(T, GET, V (T::*)());            \
  ZARVO_EXPECT_SIGNATURE(T, SET, void (T::*)(V))

using AltAzPtr = std::shared_ptr<quenbirodal::AltAz>;
using BoolVector = vek::kel::shared_vector<const bool>;

// LgsPositions takes its vector and shared_vector by const reference, except
// swapApply_new_position, which takes a non-const reference.
ZARVO_EXPECT_ENTITY_HEAD(zarvo::LgsPositions);
ZARVO_EXPECT_SIGNATURE(zarvo::LgsPositions, getLgs_position, std::vector<AltAzPtr> (zarvo::LgsPositions::*)());
ZARVO_EXPECT_SIGNATURE(zarvo::LgsPositions, setLgs_position, void (zarvo::LgsPositions::*)(const std::vector<AltAzPtr>&));
ZARVO_EXPECT_SIGNATURE(zarvo::LgsPositions, getApply_new_position, BoolVector (zarvo::LgsPositions::*)());
ZARVO_EXPECT_SIGNATURE(zarvo::LgsPositions, setApply_new_position, void (zarvo::LgsPositions::*)(const BoolVector&));
ZARVO_EXPECT_SIGNATURE(zarvo::LgsPositions, swapApply_new_position, void (zarvo::LgsPositions::*)(BoolVector&));
ZARVO_EXPECT_SIGNATURE(zarvo::LgsPositions, getPreset_with_lpc, zarvo::LgsPresetWithLpcMode (zarvo::LgsPositions::*)());
ZARVO_EXPECT_SIGNATURE(zarvo::LgsPositions, setPreset_with_lpc, void (zarvo::LgsPositions::*)(zarvo::LgsPresetWithLpcMode));
ZARVO_EXPECT_UNIT_ARGS(zarvo::EnablePositionStreamArgs, getEnabled, setEnabled, bool);
ZARVO_EXPECT_UNIT_ARGS(zarvo::SetActiveArgs, getActive, setActive, bool);
ZARVO_EXPECT_UNIT_ARGS(zarvo::SetJlmIgnoreArgs, getIgnore, setIgnore, bool);
ZARVO_EXPECT_UNIT_ARGS(zarvo::SetJlmParkPosArgs, getPark_pos, setPark_pos, zarvo::LgsJlmParkPos);
// Only the head fits a macro here. The unit and AltAz accessors are spelled out because setOffset
// takes const AltAzPtr&, not a value.
ZARVO_EXPECT_ENTITY_HEAD(zarvo::SetOffsetPosArgs);
ZARVO_EXPECT_SIGNATURE(zarvo::SetOffsetPosArgs, getUnit, int32_t (zarvo::SetOffsetPosArgs::*)());
ZARVO_EXPECT_SIGNATURE(zarvo::SetOffsetPosArgs, setUnit, void (zarvo::SetOffsetPosArgs::*)(int32_t));
ZARVO_EXPECT_SIGNATURE(zarvo::SetOffsetPosArgs, getOffset, AltAzPtr (zarvo::SetOffsetPosArgs::*)());
ZARVO_EXPECT_SIGNATURE(zarvo::SetOffsetPosArgs, setOffset, void (zarvo::SetOffsetPosArgs::*)(const AltAzPtr&));
ZARVO_EXPECT_UNIT_ARGS(zarvo::SetLaserDetuningArgs, getDetuned, setDetuned, bool);
ZARVO_EXPECT_UNIT_ARGS(zarvo::SetFocusOffsetArgs, getOffset, setOffset, double);
ZARVO_EXPECT_UNIT_ARGS(zarvo::SetOpsStateArgs, getOperational_state, setOperational_state, zarvo::LgsOperationalState);

// -------------------------------------------------------------------- bases

// A static_cast from a base to a derived class is ill-formed exactly when the
// base is virtual (or ambiguous).
template <class Derived, class Base, class = void>
struct Downcastable : std::false_type {};
// This specialization is chosen when static_cast<Derived*>(Base*) is well-formed. Otherwise void_t
// fails substitution and the false primary template is used.
template <class Derived, class Base>
struct Downcastable<Derived, Base, std::void_t<decltype(static_cast<Derived*>(std::declval<Base*>()))>>
    : std::true_type {};

// is_base_of is needed as well, because an unrelated Base also makes the cast ill-formed.
template <class Derived, class Base>
constexpr bool isVirtualBase = std::is_base_of_v<Base, Derived> && !Downcastable<Derived, Base>::value;
template <class Derived, class Base>
constexpr bool isNonVirtualBase = std::is_base_of_v<Base, Derived> && Downcastable<Derived, Base>::value;

// The command interfaces must inherit RrEntity virtually, and each client must inherit its
// interface and ClientRrEntity virtually. A class combining them then holds one subobject of each.
static_assert(isVirtualBase<zarvo::Commands, vek::kel::rr::RrEntity>);
static_assert(isVirtualBase<zarvo::AsyncCommands, vek::kel::rr::RrEntity>);
static_assert(isVirtualBase<zarvo::CommandsSync, zarvo::Commands>);
static_assert(isVirtualBase<zarvo::CommandsSync, vek::kel::rr::ClientRrEntity>);
static_assert(isVirtualBase<zarvo::CommandsAsync, zarvo::AsyncCommands>);
static_assert(isVirtualBase<zarvo::CommandsAsync, vek::kel::rr::ClientRrEntity>);
// The sync and async families share no interface, so each client carries only its own command set.
static_assert(!std::is_base_of_v<zarvo::Commands, zarvo::CommandsAsync>);
static_assert(!std::is_base_of_v<zarvo::AsyncCommands, zarvo::CommandsSync>);

// An entity must be abstract, have a virtual destructor, derive from DataEntity<T> non-virtually,
// and reach DataEntityBase only through a virtual path.
template <class T>
constexpr bool isEntity = std::is_abstract_v<T> && std::has_virtual_destructor_v<T> &&
                          isNonVirtualBase<T, vek::kel::ps::DataEntity<T>> &&
                          isVirtualBase<T, vek::kel::ps::DataEntityBase>;

static_assert(isEntity<zarvo::LgsPositions>);
static_assert(isEntity<zarvo::EnablePositionStreamArgs>);
static_assert(isEntity<zarvo::SetActiveArgs>);
static_assert(isEntity<zarvo::SetJlmIgnoreArgs>);
static_assert(isEntity<zarvo::SetJlmParkPosArgs>);
static_assert(isEntity<zarvo::SetOffsetPosArgs>);
static_assert(isEntity<zarvo::SetLaserDetuningArgs>);
static_assert(isEntity<zarvo::SetFocusOffsetArgs>);
static_assert(isEntity<zarvo::SetOpsStateArgs>);
// CommandsSync and CommandsAsync declare nothing but a destructor, so only that is checked for
// them.
static_assert(std::is_abstract_v<zarvo::Commands> && std::is_abstract_v<zarvo::AsyncCommands>);
static_assert(std::has_virtual_destructor_v<zarvo::CommandsSync> && std::has_virtual_destructor_v<zarvo::CommandsAsync>);

// ------------------------------------------------------ virtual operation order

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Itanium C++ ABI on x86-64: a pointer to a virtual member function holds one
// plus the byte offset of its entry in the class's virtual table. Entries 0 and
// 1 are the two destructor entries, so the first operation after the
// destructor sits in slot 2.
template <class M>
long vtableSlot(M member) {
  // On this ABI a member-function pointer is two words. The second word, the this adjustment, is
  // never read here.
  static_assert(sizeof(M) == 2 * sizeof(long));
  long raw[2];
  std::memcpy(raw, &member, sizeof raw);
  // The ABI keeps function addresses even, so a non-virtual member yields -1 and fails any slot
  // comparison.
  if ((raw[0] & 1) == 0) return -1;  // not virtual
  // For example, slot 2 is stored as 2 * 8 + 1 = 17, and (17 - 1) / 8 gives back 2.
  return (raw[0] - 1) / static_cast<long>(sizeof(void*));
}

#define SLOT(CLASS, OP) vtableSlot(&CLASS::OP)

// consecutiveFrom(2, 3) gives {2, 3, 4}, and a count of 0 gives an empty vector. Like every test
// in this section, it is compiled only for x86-64 with GCC or Clang.
std::vector<long> consecutiveFrom(long first, long count) {
  std::vector<long> slots;
  for (long i = 0; i < count; ++i) slots.push_back(first + i);
  return slots;
}

// Both interfaces must hold their twelve commands in slots 2 to 13, in declaration order. Moving a
// declaration, or adding a virtual before one, shifts the slots that follow and fails here.
TEST(VirtualOperationOrder, CommandsInTableOrderAfterTheDestructor) {
  using zarvo::AsyncCommands;
  using zarvo::Commands;
  const std::vector<long> sync{
      SLOT(Commands, SetAsterism),     SLOT(Commands, SetTrackingMode), SLOT(Commands, SetOpsMode),
      SLOT(Commands, EnablePositionStream), SLOT(Commands, SetActive), SLOT(Commands, SetJlmIgnore),
      SLOT(Commands, SetJlmParkPos),   SLOT(Commands, SetJlmOffsetPos), SLOT(Commands, SetFsmOffsetPos),
      SLOT(Commands, SetLaserDetuning), SLOT(Commands, SetFocusOffset), SLOT(Commands, SetOpsState)};
  const std::vector<long> async{
      SLOT(AsyncCommands, SetAsterism),     SLOT(AsyncCommands, SetTrackingMode), SLOT(AsyncCommands, SetOpsMode),
      SLOT(AsyncCommands, EnablePositionStream), SLOT(AsyncCommands, SetActive), SLOT(AsyncCommands, SetJlmIgnore),
      SLOT(AsyncCommands, SetJlmParkPos),   SLOT(AsyncCommands, SetJlmOffsetPos), SLOT(AsyncCommands, SetFsmOffsetPos),
      SLOT(AsyncCommands, SetLaserDetuning), SLOT(AsyncCommands, SetFocusOffset), SLOT(AsyncCommands, SetOpsState)};
  EXPECT_EQ(sync, consecutiveFrom(2, 12));
  EXPECT_EQ(async, consecutiveFrom(2, 12));
}

// Eleven virtuals follow the destructor: the entity head in slots 2 to 5, then the accessors in
// declaration order in slots 6 to 12.
TEST(VirtualOperationOrder, LgsPositions) {
  using zarvo::LgsPositions;
  const std::vector<long> slots{
      SLOT(LgsPositions, clone),           SLOT(LgsPositions, keyEquals),
      SLOT(LgsPositions, cloneKey),        SLOT(LgsPositions, hasKey),
      SLOT(LgsPositions, getLgs_position), SLOT(LgsPositions, setLgs_position),
      SLOT(LgsPositions, getApply_new_position), SLOT(LgsPositions, setApply_new_position),
      SLOT(LgsPositions, swapApply_new_position), SLOT(LgsPositions, getPreset_with_lpc),
      SLOT(LgsPositions, setPreset_with_lpc)};
  EXPECT_EQ(slots, consecutiveFrom(2, 11));
}

// The value accessors are passed in because their names differ per structure; the other six
// members have the same name in every structure.
template <class T, class G, class S>
std::vector<long> unitArgsSlots(G getValue, S setValue) {
  return {SLOT(T, clone),   SLOT(T, keyEquals), SLOT(T, cloneKey),     SLOT(T, hasKey),
          SLOT(T, getUnit), SLOT(T, setUnit),   vtableSlot(getValue), vtableSlot(setValue)};
}

// Every argument structure, SetOffsetPosArgs included, must have eight virtuals in slots 2 to 9,
// in the same order.
TEST(VirtualOperationOrder, UnitArgumentStructures) {
  using namespace zarvo;
  const auto expected = consecutiveFrom(2, 8);
  EXPECT_EQ(unitArgsSlots<EnablePositionStreamArgs>(&EnablePositionStreamArgs::getEnabled,
                                                    &EnablePositionStreamArgs::setEnabled),
            expected);
  EXPECT_EQ(unitArgsSlots<SetActiveArgs>(&SetActiveArgs::getActive, &SetActiveArgs::setActive), expected);
  EXPECT_EQ(unitArgsSlots<SetJlmIgnoreArgs>(&SetJlmIgnoreArgs::getIgnore, &SetJlmIgnoreArgs::setIgnore), expected);
  EXPECT_EQ(unitArgsSlots<SetJlmParkPosArgs>(&SetJlmParkPosArgs::getPark_pos, &SetJlmParkPosArgs::setPark_pos),
            expected);
  EXPECT_EQ(unitArgsSlots<SetOffsetPosArgs>(&SetOffsetPosArgs::getOffset, &SetOffsetPosArgs::setOffset), expected);
  EXPECT_EQ(unitArgsSlots<SetLaserDetuningArgs>(&SetLaserDetuningArgs::getDetuned, &SetLaserDetuningArgs::setDetuned),
            expected);
  EXPECT_EQ(unitArgsSlots<SetFocusOffsetArgs>(&SetFocusOffsetArgs::getOffset, &SetFocusOffsetArgs::setOffset),
            expected);
  EXPECT_EQ(unitArgsSlots<SetOpsStateArgs>(&SetOpsStateArgs::getOperational_state,
                                           &SetOpsStateArgs::setOperational_state),
            expected);
}

// getDesc in slot 3 and getCode in slot 4 only hold while no class between std::exception and
// LgsException adds a virtual of its own.
TEST(VirtualOperationOrder, LgsExceptionAddsDescriptionThenCode) {
  // what() is inherited from std::exception's slot 2.
  const std::vector<long> slots{SLOT(LgsException, what), SLOT(LgsException, getDesc), SLOT(LgsException, getCode)};
  EXPECT_EQ(slots, consecutiveFrom(2, 3));
}

#undef SLOT
#endif

}  // namespace
