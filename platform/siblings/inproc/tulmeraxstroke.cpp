// In-process implementation of the package tulmeraxstroke.
#include <cstdint>

#include "kel_inproc/KeylessEntity.hpp"
#include "tulmerax/rous/Maneuver.hpp"
#include "vek/kel/transport/TypeSupport.hpp"

namespace {

class ManeuverImpl final : public kel_inproc::KeylessEntity<tulmerax::rous::Maneuver, ManeuverImpl> {
 public:
  uint16_t getCounter_act() override { return counter_act_; }
  void setCounter_act(uint16_t counter_act) override { counter_act_ = counter_act; }
  bool getStatus() override { return status_; }
  void setStatus(bool status) override { status_ = status; }
  bool getManeuver_in_progress() override { return maneuver_in_progress_; }
  void setManeuver_in_progress(bool maneuver_in_progress) override { maneuver_in_progress_ = maneuver_in_progress; }

 private:
  uint16_t counter_act_ = 0;
  bool status_ = false;
  bool maneuver_in_progress_ = false;
};

}  // namespace

KEL_TRANSPORT_REGISTER(tulmeraxstroke) {
  vek::kel::transport::registerDataType<tulmerax::rous::Maneuver, ManeuverImpl>();
}
