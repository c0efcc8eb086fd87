// In-process implementation of the package quenbirodal.
#include "kel_inproc/AltAz.hpp"
#include "kel_inproc/KeylessEntity.hpp"
#include "kel_inproc/Member.hpp"
#include "vek/kel/transport/TypeSupport.hpp"

namespace {

// Alt and az are each read and set as a whole: an AltAz nested in other
// entities is shared, and copies of those read it while its owner sets it.
class AltAzImpl final : public kel_inproc::KeylessEntity<quenbirodal::AltAz, AltAzImpl> {
 public:
  AltAzImpl() = default;
  AltAzImpl(double alt, double az) : alt_(alt), az_(az) {}

  double getAlt() override { return alt_.get(); }
  void setAlt(double alt) override { alt_.set(alt); }
  double getAz() override { return az_.get(); }
  void setAz(double az) override { az_.set(az); }

 private:
  kel_inproc::Member<double> alt_;
  kel_inproc::Member<double> az_;
};

}  // namespace

std::unique_ptr<quenbirodal::AltAz> kel_inproc::newAltAz(double alt, double az) {
  return std::make_unique<AltAzImpl>(alt, az);
}

KEL_TRANSPORT_REGISTER(quenbirodal) { vek::kel::transport::registerDataType<quenbirodal::AltAz, AltAzImpl>(); }
