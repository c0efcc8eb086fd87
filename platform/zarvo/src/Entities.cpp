// In-process data entities of the package zarvo.
//
// A new entity holds default values: unit 0, booleans false, enumerations at
// their first enumerator, a focus offset of 0, and every nested AltAz a new
// entity at (0, 0); LgsPositions starts with six such AltAz and six false flags.
// Arrays keep the length they are given. Copies (clone, and the copies the
// transport makes for each subscriber) copy nested AltAz entities and the flag
// array, so a copy never shares state with its source.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Registration.hpp"
#include "kel_inproc/AltAz.hpp"
#include "kel_inproc/KeylessEntity.hpp"
#include "vek/kel/transport/TypeSupport.hpp"
#include "zarvo/zarvo.hpp"

namespace zarvo_inproc {
namespace {

using kel_inproc::copyOf;
using kel_inproc::KeylessEntity;
using Flags = vek::kel::shared_vector<const bool>;
using AltAzPtr = std::shared_ptr<quenbirodal::AltAz>;

constexpr std::size_t kStars = 6;

class LgsPositionsImpl final : public KeylessEntity<zarvo::LgsPositions, LgsPositionsImpl> {
 public:
  LgsPositionsImpl() : apply_new_position_(std::vector<bool>(kStars, false)) {
    lgs_position_.reserve(kStars);
    for (std::size_t i = 0; i < kStars; ++i) lgs_position_.emplace_back(kel_inproc::newAltAz());
  }
  LgsPositionsImpl(const LgsPositionsImpl& other)
      : lgs_position_(copyOfAll(other.lgs_position_)),
        apply_new_position_(other.apply_new_position_.begin(), other.apply_new_position_.end()),
        preset_with_lpc_(other.preset_with_lpc_) {}
  LgsPositionsImpl(LgsPositionsImpl&&) = default;
  LgsPositionsImpl& operator=(LgsPositionsImpl&&) = default;
  LgsPositionsImpl& operator=(const LgsPositionsImpl& other) {
    if (this != &other) {
      lgs_position_ = copyOfAll(other.lgs_position_);
      apply_new_position_ = Flags(other.apply_new_position_.begin(), other.apply_new_position_.end());
      preset_with_lpc_ = other.preset_with_lpc_;
    }
    return *this;
  }

  std::vector<AltAzPtr> getLgs_position() override { return lgs_position_; }
  void setLgs_position(const std::vector<AltAzPtr>& lgs_position) override { lgs_position_ = lgs_position; }
  Flags getApply_new_position() override { return apply_new_position_; }
  void setApply_new_position(const Flags& apply_new_position) override { apply_new_position_ = apply_new_position; }
  void swapApply_new_position(Flags& apply_new_position) override { apply_new_position_.swap(apply_new_position); }
  zarvo::LgsPresetWithLpcMode getPreset_with_lpc() override { return preset_with_lpc_; }
  void setPreset_with_lpc(zarvo::LgsPresetWithLpcMode preset_with_lpc) override { preset_with_lpc_ = preset_with_lpc; }

 private:
  static std::vector<AltAzPtr> copyOfAll(const std::vector<AltAzPtr>& positions) {
    std::vector<AltAzPtr> copies;
    copies.reserve(positions.size());
    for (const auto& position : positions) copies.push_back(copyOf(position));
    return copies;
  }

  std::vector<AltAzPtr> lgs_position_;
  Flags apply_new_position_;
  zarvo::LgsPresetWithLpcMode preset_with_lpc_ = zarvo::BLIND_PRESET;
};

// The unit number and one value; Self adds the value's accessors.
template <class Iface, class Self, class Value>
class UnitArgs : public KeylessEntity<Iface, Self> {
 public:
  int32_t getUnit() override { return unit_; }
  void setUnit(int32_t unit) override { unit_ = unit; }

 protected:
  int32_t unit_ = 0;
  Value value_{};
};

class EnablePositionStreamArgsImpl final
    : public UnitArgs<zarvo::EnablePositionStreamArgs, EnablePositionStreamArgsImpl, bool> {
 public:
  bool getEnabled() override { return value_; }
  void setEnabled(bool enabled) override { value_ = enabled; }
};

class SetActiveArgsImpl final : public UnitArgs<zarvo::SetActiveArgs, SetActiveArgsImpl, bool> {
 public:
  bool getActive() override { return value_; }
  void setActive(bool active) override { value_ = active; }
};

class SetJlmIgnoreArgsImpl final : public UnitArgs<zarvo::SetJlmIgnoreArgs, SetJlmIgnoreArgsImpl, bool> {
 public:
  bool getIgnore() override { return value_; }
  void setIgnore(bool ignore) override { value_ = ignore; }
};

class SetJlmParkPosArgsImpl final
    : public UnitArgs<zarvo::SetJlmParkPosArgs, SetJlmParkPosArgsImpl, zarvo::LgsJlmParkPos> {
 public:
  zarvo::LgsJlmParkPos getPark_pos() override { return value_; }
  void setPark_pos(zarvo::LgsJlmParkPos park_pos) override { value_ = park_pos; }
};

class SetOffsetPosArgsImpl final : public UnitArgs<zarvo::SetOffsetPosArgs, SetOffsetPosArgsImpl, AltAzPtr> {
 public:
  SetOffsetPosArgsImpl() { value_ = kel_inproc::newAltAz(); }
  SetOffsetPosArgsImpl(const SetOffsetPosArgsImpl& other) : UnitArgs(other) { value_ = copyOf(other.value_); }
  SetOffsetPosArgsImpl(SetOffsetPosArgsImpl&&) = default;
  SetOffsetPosArgsImpl& operator=(SetOffsetPosArgsImpl&&) = default;
  SetOffsetPosArgsImpl& operator=(const SetOffsetPosArgsImpl& other) {
    if (this != &other) {
      unit_ = other.unit_;
      value_ = copyOf(other.value_);
    }
    return *this;
  }

  AltAzPtr getOffset() override { return value_; }
  void setOffset(const AltAzPtr& offset) override { value_ = offset; }
};

class SetLaserDetuningArgsImpl final
    : public UnitArgs<zarvo::SetLaserDetuningArgs, SetLaserDetuningArgsImpl, bool> {
 public:
  bool getDetuned() override { return value_; }
  void setDetuned(bool detuned) override { value_ = detuned; }
};

class SetFocusOffsetArgsImpl final : public UnitArgs<zarvo::SetFocusOffsetArgs, SetFocusOffsetArgsImpl, double> {
 public:
  double getOffset() override { return value_; }
  void setOffset(double offset) override { value_ = offset; }
};

class SetOpsStateArgsImpl final
    : public UnitArgs<zarvo::SetOpsStateArgs, SetOpsStateArgsImpl, zarvo::LgsOperationalState> {
 public:
  zarvo::LgsOperationalState getOperational_state() override { return value_; }
  void setOperational_state(zarvo::LgsOperationalState operational_state) override { value_ = operational_state; }
};

}  // namespace

void registerEntities() {
  using vek::kel::transport::registerDataType;
  registerDataType<zarvo::LgsPositions, LgsPositionsImpl>();
  registerDataType<zarvo::EnablePositionStreamArgs, EnablePositionStreamArgsImpl>();
  registerDataType<zarvo::SetActiveArgs, SetActiveArgsImpl>();
  registerDataType<zarvo::SetJlmIgnoreArgs, SetJlmIgnoreArgsImpl>();
  registerDataType<zarvo::SetJlmParkPosArgs, SetJlmParkPosArgsImpl>();
  registerDataType<zarvo::SetOffsetPosArgs, SetOffsetPosArgsImpl>();
  registerDataType<zarvo::SetLaserDetuningArgs, SetLaserDetuningArgsImpl>();
  registerDataType<zarvo::SetFocusOffsetArgs, SetFocusOffsetArgsImpl>();
  registerDataType<zarvo::SetOpsStateArgs, SetOpsStateArgsImpl>();
}

}  // namespace zarvo_inproc
