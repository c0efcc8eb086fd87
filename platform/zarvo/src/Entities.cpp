// In-process data entities of the package zarvo.
//
// A new entity holds default values: unit 0, booleans false, enumerations at
// their first enumerator, a focus offset of 0, and every nested AltAz a new
// entity at (0, 0); LgsPositions starts with six such AltAz and six false flags.
// Arrays keep the length they are given. Copies (clone, and the copies the
// transport makes for each subscriber) copy nested AltAz entities and the flag
// array, so a copy never shares state with its source.
//
// Threads may use one entity at once (the transport copies it without the
// caller's locks): each member is read, set, swapped and copied as a whole
// (see Member.hpp). A copy reads the members one after another, and a nested
// AltAz a setter of another thread may be changing in place.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Registration.hpp"
#include "kel_inproc/AltAz.hpp"
#include "kel_inproc/KeylessEntity.hpp"
#include "kel_inproc/Member.hpp"
#include "vek/kel/transport/TypeSupport.hpp"
#include "zarvo/zarvo.hpp"

namespace zarvo_inproc {
namespace {

using kel_inproc::copyOf;
using kel_inproc::KeylessEntity;
using kel_inproc::Member;
using Flags = vek::kel::shared_vector<const bool>;
using AltAzPtr = std::shared_ptr<quenbirodal::AltAz>;

constexpr std::size_t kStars = 6;

class LgsPositionsImpl final : public KeylessEntity<zarvo::LgsPositions, LgsPositionsImpl> {
 public:
  LgsPositionsImpl() : apply_new_position_(Flags(std::vector<bool>(kStars, false))) {
    std::vector<AltAzPtr> positions;
    positions.reserve(kStars);
    for (std::size_t i = 0; i < kStars; ++i) positions.emplace_back(kel_inproc::newAltAz());
    lgs_position_.set(positions);
  }
  LgsPositionsImpl(const LgsPositionsImpl& other)
      : lgs_position_(copyOfAll(other.lgs_position_.get())),
        apply_new_position_(copyOfFlags(other.apply_new_position_.get())),
        preset_with_lpc_(other.preset_with_lpc_) {}
  LgsPositionsImpl& operator=(const LgsPositionsImpl& other) {
    if (this != &other) *this = LgsPositionsImpl(other);
    return *this;
  }
  // Member by member, each as a whole: the middleware assigns into entities
  // that other threads may be using.
  LgsPositionsImpl& operator=(LgsPositionsImpl&&) = default;

  std::vector<AltAzPtr> getLgs_position() override { return lgs_position_.get(); }
  void setLgs_position(const std::vector<AltAzPtr>& lgs_position) override { lgs_position_.set(lgs_position); }
  Flags getApply_new_position() override { return apply_new_position_.get(); }
  void setApply_new_position(const Flags& apply_new_position) override { apply_new_position_.set(apply_new_position); }
  void swapApply_new_position(Flags& apply_new_position) override { apply_new_position_.swap(apply_new_position); }
  zarvo::LgsPresetWithLpcMode getPreset_with_lpc() override { return preset_with_lpc_.get(); }
  void setPreset_with_lpc(zarvo::LgsPresetWithLpcMode preset_with_lpc) override {
    preset_with_lpc_.set(preset_with_lpc);
  }

 private:
  static std::vector<AltAzPtr> copyOfAll(const std::vector<AltAzPtr>& positions) {
    std::vector<AltAzPtr> copies;
    copies.reserve(positions.size());
    for (const auto& position : positions) copies.push_back(copyOf(position));
    return copies;
  }
  static Flags copyOfFlags(const Flags& flags) { return Flags(flags.begin(), flags.end()); }

  kel_inproc::ArrayMember<AltAzPtr> lgs_position_;
  Member<Flags> apply_new_position_;
  Member<zarvo::LgsPresetWithLpcMode> preset_with_lpc_{zarvo::BLIND_PRESET};
};

// The unit number and one value; Self adds the value's accessors.
template <class Iface, class Self, class Value>
class UnitArgs : public KeylessEntity<Iface, Self> {
 public:
  int32_t getUnit() override { return unit_.get(); }
  void setUnit(int32_t unit) override { unit_.set(unit); }

 protected:
  Member<int32_t> unit_;
  Member<Value> value_;
};

class EnablePositionStreamArgsImpl final
    : public UnitArgs<zarvo::EnablePositionStreamArgs, EnablePositionStreamArgsImpl, bool> {
 public:
  bool getEnabled() override { return value_.get(); }
  void setEnabled(bool enabled) override { value_.set(enabled); }
};

class SetActiveArgsImpl final : public UnitArgs<zarvo::SetActiveArgs, SetActiveArgsImpl, bool> {
 public:
  bool getActive() override { return value_.get(); }
  void setActive(bool active) override { value_.set(active); }
};

class SetJlmIgnoreArgsImpl final : public UnitArgs<zarvo::SetJlmIgnoreArgs, SetJlmIgnoreArgsImpl, bool> {
 public:
  bool getIgnore() override { return value_.get(); }
  void setIgnore(bool ignore) override { value_.set(ignore); }
};

class SetJlmParkPosArgsImpl final
    : public UnitArgs<zarvo::SetJlmParkPosArgs, SetJlmParkPosArgsImpl, zarvo::LgsJlmParkPos> {
 public:
  zarvo::LgsJlmParkPos getPark_pos() override { return value_.get(); }
  void setPark_pos(zarvo::LgsJlmParkPos park_pos) override { value_.set(park_pos); }
};

class SetOffsetPosArgsImpl final : public UnitArgs<zarvo::SetOffsetPosArgs, SetOffsetPosArgsImpl, AltAzPtr> {
 public:
  SetOffsetPosArgsImpl() { value_.set(kel_inproc::newAltAz()); }
  SetOffsetPosArgsImpl(const SetOffsetPosArgsImpl& other) : UnitArgs(other) { value_.set(copyOf(other.value_.get())); }
  SetOffsetPosArgsImpl& operator=(const SetOffsetPosArgsImpl& other) {
    if (this != &other) *this = SetOffsetPosArgsImpl(other);
    return *this;
  }
  SetOffsetPosArgsImpl& operator=(SetOffsetPosArgsImpl&&) = default;

  AltAzPtr getOffset() override { return value_.get(); }
  void setOffset(const AltAzPtr& offset) override { value_.set(offset); }
};

class SetLaserDetuningArgsImpl final
    : public UnitArgs<zarvo::SetLaserDetuningArgs, SetLaserDetuningArgsImpl, bool> {
 public:
  bool getDetuned() override { return value_.get(); }
  void setDetuned(bool detuned) override { value_.set(detuned); }
};

class SetFocusOffsetArgsImpl final : public UnitArgs<zarvo::SetFocusOffsetArgs, SetFocusOffsetArgsImpl, double> {
 public:
  double getOffset() override { return value_.get(); }
  void setOffset(double offset) override { value_.set(offset); }
};

class SetOpsStateArgsImpl final
    : public UnitArgs<zarvo::SetOpsStateArgs, SetOpsStateArgsImpl, zarvo::LgsOperationalState> {
 public:
  zarvo::LgsOperationalState getOperational_state() override { return value_.get(); }
  void setOperational_state(zarvo::LgsOperationalState operational_state) override {
    value_.set(operational_state);
  }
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
