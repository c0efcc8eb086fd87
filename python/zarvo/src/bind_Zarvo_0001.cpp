/*
 * Exposes zarvo::LgsPositions to Python as LgsPositions. It binds an array of nested structures,
 * an array of basic values and an enumeration, each reached through the structure's own accessors.
 */
#include "vek/kel/bindings/opaque.hpp"

#include "bindings.hpp"
#include "kelbind/structure.hpp"
#include "zarvo/LgsPositions.hpp"
#include "zarvo/TypeTraits.hpp"

namespace {

class LgsPositionsBinding : public kelbind::StructureBinding<LgsPositionsBinding, zarvo::LgsPositions> {
 public:
  static constexpr const char* pyName = "LgsPositions";

  static void bindMembers(Members& members) {
    using zarvo::LgsPositions;
    // Both arrays carry a fixed Shape of six elements. apply_new_position passes its swap accessor
    // as well as its getter and setter, while lgs_position passes only the pair.
    members
        .structureArray("lgs_position", &LgsPositions::getLgs_position, &LgsPositions::setLgs_position,
                        kelbind::Shape<6>{})
        .basicArray("apply_new_position", &LgsPositions::getApply_new_position,
                    &LgsPositions::setApply_new_position, &LgsPositions::swapApply_new_position, kelbind::Shape<6>{})
        .enumeration("preset_with_lpc", &LgsPositions::getPreset_with_lpc, &LgsPositions::setPreset_with_lpc);
  }
};

}  // namespace

void bind_Zarvo_0001(pybind11::module_ m) { LgsPositionsBinding::bind(m); }
