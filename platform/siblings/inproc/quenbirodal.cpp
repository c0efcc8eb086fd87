// In-process implementation of the package quenbirodal.
#include "kel_inproc/AltAz.hpp"
#include "kel_inproc/KeylessEntity.hpp"
#include "vek/kel/transport/TypeSupport.hpp"

namespace {

class AltAzImpl final : public kel_inproc::KeylessEntity<quenbirodal::AltAz, AltAzImpl> {
 public:
  AltAzImpl() = default;
  AltAzImpl(double alt, double az) : alt_(alt), az_(az) {}

  double getAlt() override { return alt_; }
  void setAlt(double alt) override { alt_ = alt; }
  double getAz() override { return az_; }
  void setAz(double az) override { az_ = az; }

 private:
  double alt_ = 0.0;
  double az_ = 0.0;
};

}  // namespace

std::unique_ptr<quenbirodal::AltAz> kel_inproc::newAltAz(double alt, double az) {
  return std::make_unique<AltAzImpl>(alt, az);
}

KEL_TRANSPORT_REGISTER(quenbirodal) { vek::kel::transport::registerDataType<quenbirodal::AltAz, AltAzImpl>(); }
