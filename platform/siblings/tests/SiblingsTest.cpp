// The sibling packages' registry pairs and their in-process entities.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "quenbirodal/AltAz.hpp"
#include "tulmerax/rous/Maneuver.hpp"
#include "vek/kel/DroFactory.hpp"

namespace {

template <class T>
std::shared_ptr<T> create() {
  using Names = vek::kel::KelTypeTraits<T, true>;
  auto kel = vek::kel::DroFactory::getInstance().getKel("inproc://siblings-tests");
  return std::shared_ptr<T>(kel->createDataEntityByName<T>(Names::libraryName, Names::name));
}

TEST(SiblingNamesTest, RegistryPairsArePackageUnderscoreType) {
  using AltAzNames = vek::kel::KelTypeTraits<quenbirodal::AltAz, true>;
  using ManeuverNames = vek::kel::KelTypeTraits<tulmerax::rous::Maneuver, true>;
  EXPECT_STREQ(AltAzNames::libraryName, "quenbirodal");
  EXPECT_STREQ(AltAzNames::name, "quenbirodal_AltAz");
  EXPECT_STREQ(ManeuverNames::libraryName, "tulmeraxstroke");
  EXPECT_STREQ(ManeuverNames::name, "tulmeraxstroke_Maneuver");
}

TEST(AltAzTest, DefaultsAccessorsAndIndependentClone) {
  auto position = create<quenbirodal::AltAz>();
  ASSERT_NE(position, nullptr);
  EXPECT_EQ(position->getAlt(), 0.0);
  EXPECT_EQ(position->getAz(), 0.0);
  position->setAlt(0.001164);
  position->setAz(-3.0);

  std::shared_ptr<quenbirodal::AltAz> copy = position->clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getAlt(), 0.001164);
  EXPECT_EQ(copy->getAz(), -3.0);
  copy->setAlt(1.0);
  EXPECT_EQ(position->getAlt(), 0.001164);

  EXPECT_FALSE(position->hasKey());
  EXPECT_TRUE(position->keyEquals(*copy));
  std::shared_ptr<quenbirodal::AltAz> key = position->cloneKey();
  EXPECT_EQ(key->getAlt(), 0.0);
  EXPECT_EQ(key->getAz(), 0.0);
}

TEST(ManeuverTest, DefaultsAccessorsAndIndependentClone) {
  auto maneuver = create<tulmerax::rous::Maneuver>();
  ASSERT_NE(maneuver, nullptr);
  EXPECT_EQ(maneuver->getCounter_act(), 0);
  EXPECT_FALSE(maneuver->getStatus());
  EXPECT_FALSE(maneuver->getManeuver_in_progress());
  maneuver->setCounter_act(65535);
  maneuver->setStatus(true);
  maneuver->setManeuver_in_progress(true);

  std::shared_ptr<tulmerax::rous::Maneuver> copy = maneuver->clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getCounter_act(), 65535);
  EXPECT_TRUE(copy->getStatus());
  EXPECT_TRUE(copy->getManeuver_in_progress());
  copy->setCounter_act(1);
  EXPECT_EQ(maneuver->getCounter_act(), 65535);

  EXPECT_FALSE(maneuver->hasKey());
  EXPECT_TRUE(maneuver->keyEquals(*copy));
  std::shared_ptr<tulmerax::rous::Maneuver> key = maneuver->cloneKey();
  EXPECT_EQ(key->getCounter_act(), 0);
  EXPECT_FALSE(key->getStatus());
}

}  // namespace
