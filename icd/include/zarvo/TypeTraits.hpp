/*
 * Declares explicit specializations of KelTypeTraits' static members libraryName and name for the
 * package's thirteen interface types, so every includer links to the one exported definition in
 * RegistryNames.cpp.
 */
#pragma once
// Registry pairs of the package's types, exported as data by libkel-icd-zarvo.
#include "vek/kel/KelTypeTraits.hpp"
#include "zarvo/Commands.hpp"

// Without an initializer this only declares the specialized member, so each T and B pair must also
// be defined in RegistryNames.cpp or the link fails.
#define ZARVO_DECLARE_TRAITS(T, B)                                   \
  template <>                                                        \
  ZARVO_API const char* vek::kel::KelTypeTraits<T, B>::libraryName; \
  template <>                                                        \
  ZARVO_API const char* vek::kel::KelTypeTraits<T, B>::name;

ZARVO_DECLARE_TRAITS(zarvo::LgsPositions, true)
ZARVO_DECLARE_TRAITS(zarvo::EnablePositionStreamArgs, true)
ZARVO_DECLARE_TRAITS(zarvo::SetActiveArgs, true)
ZARVO_DECLARE_TRAITS(zarvo::SetJlmIgnoreArgs, true)
ZARVO_DECLARE_TRAITS(zarvo::SetJlmParkPosArgs, true)
ZARVO_DECLARE_TRAITS(zarvo::SetOffsetPosArgs, true)
ZARVO_DECLARE_TRAITS(zarvo::SetLaserDetuningArgs, true)
ZARVO_DECLARE_TRAITS(zarvo::SetFocusOffsetArgs, true)
ZARVO_DECLARE_TRAITS(zarvo::SetOpsStateArgs, true)
ZARVO_DECLARE_TRAITS(zarvo::Commands, true)
ZARVO_DECLARE_TRAITS(zarvo::CommandsSync, true)
ZARVO_DECLARE_TRAITS(zarvo::CommandsAsync, true)
ZARVO_DECLARE_TRAITS(zarvo::AsyncCommands, false)

#undef ZARVO_DECLARE_TRAITS
