/*
 * Declares an abstract data entity holding a 16-bit counter and two boolean flags; a transport
 * implements it, and the middleware finds that implementation by the registry pair declared at the
 * end.
 */
#pragma once
#include <cstdint>
#include <memory>

#include "vek/kel/KelTypeTraits.hpp"
#include "vek/kel/ps/DataEntity.hpp"

namespace tulmerax::rous {

class Maneuver : public vek::kel::ps::DataEntity<Maneuver> {
 public:
  virtual ~Maneuver() = default;
  virtual std::unique_ptr<Maneuver> clone() const = 0;
  virtual bool keyEquals(const Maneuver& other) const = 0;
  virtual std::unique_ptr<Maneuver> cloneKey() const = 0;
  virtual bool hasKey() const = 0;
  // The counter is unsigned 16-bit, so 0 to 65535; passing 65536 to the setter stores 0.
  virtual uint16_t getCounter_act() = 0;
  virtual void setCounter_act(uint16_t counter_act) = 0;
  virtual bool getStatus() = 0;
  virtual void setStatus(bool status) = 0;
  virtual bool getManeuver_in_progress() = 0;
  virtual void setManeuver_in_progress(bool maneuver_in_progress) = 0;
};

}  // namespace tulmerax::rous

// Exported by libkel-icd-tulmeraxstroke.
template <>
const char* vek::kel::KelTypeTraits<tulmerax::rous::Maneuver, true>::libraryName;
template <>
const char* vek::kel::KelTypeTraits<tulmerax::rous::Maneuver, true>::name;
