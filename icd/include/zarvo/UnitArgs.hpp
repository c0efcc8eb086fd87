/*
 * Declares eight abstract argument structures for the per-unit commands of zarvo::Commands. Each
 * is a DataEntity of itself and holds a unit number and one value. All share one pattern of pure
 * virtuals: the const entity head of clone, keyEquals, cloneKey and hasKey, then a unit getter and
 * setter, then a getter and setter for the value. The header has no implementations, and the
 * commands receive these objects by shared pointer.
 */
#pragma once
#include <cstdint>
#include <memory>

#include "quenbirodal/AltAz.hpp"
#include "vek/kel/ps/DataEntity.hpp"
#include "zarvo/Enums.hpp"
#include "zarvo/Export.hpp"

namespace zarvo {

// Arguments of the per-unit commands: the unit number (1 to 6) and one value.

// false: FSM and JLM driven by the offset commands; true: by the fast position stream.
class ZARVO_API EnablePositionStreamArgs : public vek::kel::ps::DataEntity<EnablePositionStreamArgs> {
 public:
  // The order of these virtuals is fixed. InterfaceTypesTest requires the head, unit pair and
  // value pair of every structure to fill consecutive virtual-table slots from 2 to 9. Inserting,
  // removing or reordering a member here fails that test.
  virtual ~EnablePositionStreamArgs() = default;
  // The four head members are const and return the concrete interface type, not the DataEntity
  // base. They have the same signatures as the head of LgsPositions.
  virtual std::unique_ptr<EnablePositionStreamArgs> clone() const = 0;
  virtual bool keyEquals(const EnablePositionStreamArgs& other) const = 0;
  virtual std::unique_ptr<EnablePositionStreamArgs> cloneKey() const = 0;
  virtual bool hasKey() const = 0;
  // The unit getter is non-const, like every accessor here. The range 1 to 6 comes from the
  // comment above the classes, not from the type, which is a plain int32_t.
  virtual int32_t getUnit() = 0;
  virtual void setUnit(int32_t unit) = 0;
  virtual bool getEnabled() = 0;
  virtual void setEnabled(bool enabled) = 0;
};

// Whether the unit is used.
class ZARVO_API SetActiveArgs : public vek::kel::ps::DataEntity<SetActiveArgs> {
 public:
  virtual ~SetActiveArgs() = default;
  virtual std::unique_ptr<SetActiveArgs> clone() const = 0;
  virtual bool keyEquals(const SetActiveArgs& other) const = 0;
  virtual std::unique_ptr<SetActiveArgs> cloneKey() const = 0;
  virtual bool hasKey() const = 0;
  virtual int32_t getUnit() = 0;
  virtual void setUnit(int32_t unit) = 0;
  virtual bool getActive() = 0;
  virtual void setActive(bool active) = 0;
};

// true: the JLM position stream is ignored and the JLM centred.
class ZARVO_API SetJlmIgnoreArgs : public vek::kel::ps::DataEntity<SetJlmIgnoreArgs> {
 public:
  virtual ~SetJlmIgnoreArgs() = default;
  virtual std::unique_ptr<SetJlmIgnoreArgs> clone() const = 0;
  virtual bool keyEquals(const SetJlmIgnoreArgs& other) const = 0;
  virtual std::unique_ptr<SetJlmIgnoreArgs> cloneKey() const = 0;
  virtual bool hasKey() const = 0;
  virtual int32_t getUnit() = 0;
  virtual void setUnit(int32_t unit) = 0;
  virtual bool getIgnore() = 0;
  virtual void setIgnore(bool ignore) = 0;
};

// Park position of the JLM.
class ZARVO_API SetJlmParkPosArgs : public vek::kel::ps::DataEntity<SetJlmParkPosArgs> {
 public:
  virtual ~SetJlmParkPosArgs() = default;
  virtual std::unique_ptr<SetJlmParkPosArgs> clone() const = 0;
  virtual bool keyEquals(const SetJlmParkPosArgs& other) const = 0;
  virtual std::unique_ptr<SetJlmParkPosArgs> cloneKey() const = 0;
  virtual bool hasKey() const = 0;
  virtual int32_t getUnit() = 0;
  virtual void setUnit(int32_t unit) = 0;
  // LgsJlmParkPos is an unscoped enum over unsigned int, with CENTER 0 and HOMEPOS 1.
  virtual LgsJlmParkPos getPark_pos() = 0;
  virtual void setPark_pos(LgsJlmParkPos park_pos) = 0;
};

// Cumulative Alt/Az offset in radians on sky.
class ZARVO_API SetOffsetPosArgs : public vek::kel::ps::DataEntity<SetOffsetPosArgs> {
 public:
  virtual ~SetOffsetPosArgs() = default;
  virtual std::unique_ptr<SetOffsetPosArgs> clone() const = 0;
  virtual bool keyEquals(const SetOffsetPosArgs& other) const = 0;
  virtual std::unique_ptr<SetOffsetPosArgs> cloneKey() const = 0;
  virtual bool hasKey() const = 0;
  virtual int32_t getUnit() = 0;
  virtual void setUnit(int32_t unit) = 0;
  // This is the only value held through a shared pointer. The setter takes it by const reference
  // rather than by value, which is why the test checks this class's accessors one by one instead
  // of through its unit-args macro.
  virtual std::shared_ptr<quenbirodal::AltAz> getOffset() = 0;
  virtual void setOffset(const std::shared_ptr<quenbirodal::AltAz>& offset) = 0;
};

// false: tuned; true: detuned.
class ZARVO_API SetLaserDetuningArgs : public vek::kel::ps::DataEntity<SetLaserDetuningArgs> {
 public:
  virtual ~SetLaserDetuningArgs() = default;
  virtual std::unique_ptr<SetLaserDetuningArgs> clone() const = 0;
  virtual bool keyEquals(const SetLaserDetuningArgs& other) const = 0;
  virtual std::unique_ptr<SetLaserDetuningArgs> cloneKey() const = 0;
  virtual bool hasKey() const = 0;
  virtual int32_t getUnit() = 0;
  virtual void setUnit(int32_t unit) = 0;
  virtual bool getDetuned() = 0;
  virtual void setDetuned(bool detuned) = 0;
};

// Cumulative focus offset in metres.
class ZARVO_API SetFocusOffsetArgs : public vek::kel::ps::DataEntity<SetFocusOffsetArgs> {
 public:
  virtual ~SetFocusOffsetArgs() = default;
  virtual std::unique_ptr<SetFocusOffsetArgs> clone() const = 0;
  virtual bool keyEquals(const SetFocusOffsetArgs& other) const = 0;
  virtual std::unique_ptr<SetFocusOffsetArgs> cloneKey() const = 0;
  virtual bool hasKey() const = 0;
  virtual int32_t getUnit() = 0;
  virtual void setUnit(int32_t unit) = 0;
  // Here getOffset returns a double, whereas SetOffsetPosArgs::getOffset returns an AltAz pointer.
  // The same name carries a different type in each class.
  virtual double getOffset() = 0;
  virtual void setOffset(double offset) = 0;
};

// Requested operational state of the unit.
class ZARVO_API SetOpsStateArgs : public vek::kel::ps::DataEntity<SetOpsStateArgs> {
 public:
  virtual ~SetOpsStateArgs() = default;
  virtual std::unique_ptr<SetOpsStateArgs> clone() const = 0;
  virtual bool keyEquals(const SetOpsStateArgs& other) const = 0;
  virtual std::unique_ptr<SetOpsStateArgs> cloneKey() const = 0;
  virtual bool hasKey() const = 0;
  virtual int32_t getUnit() = 0;
  virtual void setUnit(int32_t unit) = 0;
  // IDLE is 0, READY 1 and PROPAGATE 2, as EnumeratorTest checks.
  virtual LgsOperationalState getOperational_state() = 0;
  virtual void setOperational_state(LgsOperationalState operational_state) = 0;
};

}  // namespace zarvo
