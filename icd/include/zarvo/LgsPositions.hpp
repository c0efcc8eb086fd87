#pragma once
#include <memory>
#include <vector>

#include "quenbirodal/AltAz.hpp"
#include "vek/kel/ps/DataEntity.hpp"
#include "vek/kel/shared_vector.hpp"
#include "zarvo/Enums.hpp"
#include "zarvo/Export.hpp"

namespace zarvo {

// Asterism preset of the six laser guide stars: element n of lgs_position is
// star n as Alt/Az offsets in radians on sky from the field centre.
class ZARVO_API LgsPositions : public vek::kel::ps::DataEntity<LgsPositions> {
 public:
  virtual ~LgsPositions() = default;
  virtual std::unique_ptr<LgsPositions> clone() const = 0;
  virtual bool keyEquals(const LgsPositions& other) const = 0;
  virtual std::unique_ptr<LgsPositions> cloneKey() const = 0;
  virtual bool hasKey() const = 0;

  virtual std::vector<std::shared_ptr<quenbirodal::AltAz>> getLgs_position() = 0;
  virtual void setLgs_position(const std::vector<std::shared_ptr<quenbirodal::AltAz>>& lgs_position) = 0;
  virtual vek::kel::shared_vector<const bool> getApply_new_position() = 0;
  virtual void setApply_new_position(const vek::kel::shared_vector<const bool>& apply_new_position) = 0;
  virtual void swapApply_new_position(vek::kel::shared_vector<const bool>& apply_new_position) = 0;
  virtual LgsPresetWithLpcMode getPreset_with_lpc() = 0;
  virtual void setPreset_with_lpc(LgsPresetWithLpcMode preset_with_lpc) = 0;
};

}  // namespace zarvo
