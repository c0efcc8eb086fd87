// In-process implementation of the package tulmeraxstroke.
#include <cstdint>

#include "kel_inproc/KeylessEntity.hpp"
#include "kel_inproc/Member.hpp"
#include "tulmerax/rous/Maneuver.hpp"
#include "vek/kel/transport/TypeSupport.hpp"

namespace {

// Every member is read and set as a whole (threads may share one entity).
class ManeuverImpl final : public kel_inproc::KeylessEntity<tulmerax::rous::Maneuver, ManeuverImpl> {
 public:
  // Each accessor reads or writes one Member as a whole. For uint16_t and bool, where std::atomic
  // is always lock-free, that Member is a single atomic, so a concurrent clone never sees a
  // half-written counter and no lock is taken.
  uint16_t getCounter_act() override { return counter_act_.get(); }
  void setCounter_act(uint16_t counter_act) override { counter_act_.set(counter_act); }
  bool getStatus() override { return status_.get(); }
  void setStatus(bool status) override { status_.set(status); }
  bool getManeuver_in_progress() override { return maneuver_in_progress_.get(); }
  void setManeuver_in_progress(bool maneuver_in_progress) override { maneuver_in_progress_.set(maneuver_in_progress); }

 private:
  kel_inproc::Member<uint16_t> counter_act_;
  kel_inproc::Member<bool> status_;
  kel_inproc::Member<bool> maneuver_in_progress_;
};

}  // namespace

// Pairs Maneuver with ManeuverImpl. clone, keyEquals, cloneKey and hasKey come from KeylessEntity.
KEL_TRANSPORT_REGISTER(tulmeraxstroke) {
  vek::kel::transport::registerDataType<tulmerax::rous::Maneuver, ManeuverImpl>();
}
