#pragma once
// The twelve commands of the package as X(name, native argument type), in the
// order of the command interfaces.
#define ZARVO_COMMANDS(X)                                                   \
  X(SetAsterism, const std::shared_ptr<LgsPositions>&)                      \
  X(SetTrackingMode, LgsTrackingMode)                                       \
  X(SetOpsMode, LgsOperationalMode)                                         \
  X(EnablePositionStream, const std::shared_ptr<EnablePositionStreamArgs>&) \
  X(SetActive, const std::shared_ptr<SetActiveArgs>&)                       \
  X(SetJlmIgnore, const std::shared_ptr<SetJlmIgnoreArgs>&)                 \
  X(SetJlmParkPos, const std::shared_ptr<SetJlmParkPosArgs>&)               \
  X(SetJlmOffsetPos, const std::shared_ptr<SetOffsetPosArgs>&)              \
  X(SetFsmOffsetPos, const std::shared_ptr<SetOffsetPosArgs>&)              \
  X(SetLaserDetuning, const std::shared_ptr<SetLaserDetuningArgs>&)         \
  X(SetFocusOffset, const std::shared_ptr<SetFocusOffsetArgs>&)             \
  X(SetOpsState, const std::shared_ptr<SetOpsStateArgs>&)
