/*
 * Declares the abstract data entity for an altitude and azimuth pair, which a transport implements
 * and the middleware finds by the registry pair declared at the end.
 */
#pragma once
#include <memory>

#include "vek/kel/KelTypeTraits.hpp"
#include "vek/kel/ps/DataEntity.hpp"

namespace quenbirodal {

// Altitude and azimuth, both in radians.
class AltAz : public vek::kel::ps::DataEntity<AltAz> {
 public:
  virtual ~AltAz() = default;
  virtual std::unique_ptr<AltAz> clone() const = 0;
  virtual bool keyEquals(const AltAz& other) const = 0;
  virtual std::unique_ptr<AltAz> cloneKey() const = 0;
  virtual bool hasKey() const = 0;
  // The getters are non-const, so they cannot be called through a const AltAz.
  virtual double getAlt() = 0;
  virtual void setAlt(double alt) = 0;
  virtual double getAz() = 0;
  virtual void setAz(double az) = 0;
};

}  // namespace quenbirodal

// Exported by libkel-icd-quenbirodal.
template <>
const char* vek::kel::KelTypeTraits<quenbirodal::AltAz, true>::libraryName;
template <>
const char* vek::kel::KelTypeTraits<quenbirodal::AltAz, true>::name;
