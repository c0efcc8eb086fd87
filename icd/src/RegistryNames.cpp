// Registry pairs of the package's types. The middleware finds the transport's
// implementation of a type by these two names.
#include "zarvo/TypeTraits.hpp"

namespace {
// One text shared by every libraryName, so all of them compare equal as pointers.
const char kPackageName[] = "zarvo";
}  // namespace

// Defined in the order of the registry table: for each type libraryName, then name.
#define ZARVO_DEFINE_TRAITS(T, B, NAME)                                                 \
  template <>                                                                           \
  ZARVO_API const char* vek::kel::KelTypeTraits<zarvo::T, B>::libraryName = kPackageName; \
  template <>                                                                           \
  ZARVO_API const char* vek::kel::KelTypeTraits<zarvo::T, B>::name = NAME;

ZARVO_DEFINE_TRAITS(LgsPositions, true, "zarvo_LgsPositions")
ZARVO_DEFINE_TRAITS(EnablePositionStreamArgs, true, "zarvo_EnablePositionStreamArgs")
ZARVO_DEFINE_TRAITS(SetActiveArgs, true, "zarvo_SetActiveArgs")
ZARVO_DEFINE_TRAITS(SetJlmIgnoreArgs, true, "zarvo_SetJlmIgnoreArgs")
ZARVO_DEFINE_TRAITS(SetJlmParkPosArgs, true, "zarvo_SetJlmParkPosArgs")
ZARVO_DEFINE_TRAITS(SetOffsetPosArgs, true, "zarvo_SetOffsetPosArgs")
ZARVO_DEFINE_TRAITS(SetLaserDetuningArgs, true, "zarvo_SetLaserDetuningArgs")
ZARVO_DEFINE_TRAITS(SetFocusOffsetArgs, true, "zarvo_SetFocusOffsetArgs")
ZARVO_DEFINE_TRAITS(SetOpsStateArgs, true, "zarvo_SetOpsStateArgs")
ZARVO_DEFINE_TRAITS(Commands, true, "zarvo_Commands")
ZARVO_DEFINE_TRAITS(CommandsSync, true, "zarvo_CommandsSync")
ZARVO_DEFINE_TRAITS(CommandsAsync, true, "zarvo_CommandsAsync")
ZARVO_DEFINE_TRAITS(AsyncCommands, false, "zarvo_AsyncCommands")

#undef ZARVO_DEFINE_TRAITS
