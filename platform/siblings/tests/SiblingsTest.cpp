// The sibling packages' registry pairs and their in-process entities.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Race.hpp"
#include "quenbirodal/AltAz.hpp"
#include "tulmerax/rous/Maneuver.hpp"
#include "vek/kel/DroFactory.hpp"
#include "vek/kel/ps/Publisher.hpp"
#include "vek/kel/ps/Subscriber.hpp"

namespace {

using namespace std::chrono_literals;

// Every test uses the same in-process Kel at a fixed address, taken from the process-wide factory.
std::shared_ptr<vek::kel::Kel> kel() { return vek::kel::DroFactory::getInstance().getKel("inproc://siblings-tests"); }

// Creates an entity through its registry pair, so these tests depend on the names being registered
// correctly.
template <class T>
std::shared_ptr<T> create() {
  using Names = vek::kel::KelTypeTraits<T, true>;
  return std::shared_ptr<T>(kel()->createDataEntityByName<T>(Names::libraryName, Names::name));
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
  // The values are set and read back without arithmetic, so exact comparison is used.
  position->setAlt(0.001164);
  position->setAz(-3.0);

  std::shared_ptr<quenbirodal::AltAz> copy = position->clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getAlt(), 0.001164);
  EXPECT_EQ(copy->getAz(), -3.0);
  copy->setAlt(1.0);
  // Changing the clone leaves the original untouched, which shows that clone copies rather than
  // shares.
  EXPECT_EQ(position->getAlt(), 0.001164);

  EXPECT_FALSE(position->hasKey());
  EXPECT_TRUE(position->keyEquals(*copy));
  // cloneKey gives a new entity with default members, not a copy of the values.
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
  // 65535, the largest uint16_t, checks that all 16 bits survive set and clone.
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

// Setters race the copies the middleware makes of the same entity: clone,
// publish and read, and readInstanceValue into an entity that is read at the
// same time. Every member of every copy holds a value some setter set.
template <class T>
class RaceOn {
 public:
  using Check = std::function<std::string(T&)>;

  // Publisher and subscriber use the same topic, so readInstanceValue reads back what the second
  // copier published.
  RaceOn(const std::string& topic, Check whole) : whole_(std::move(whole)) {
    using Names = vek::kel::KelTypeTraits<T, true>;
    publisher_.reset(kel()->createPublisherEntity<T>(Names::libraryName, Names::name, topic, {}, {}));
    subscriber_.reset(kel()->createSubscriberEntity<T>(Names::libraryName, Names::name, topic, {}, {}));
  }

  void setter(std::function<void(T&, unsigned)> set) {
    race_.setter([this, set = std::move(set)](unsigned n) {
      set(*entity_, n);
      return std::string();
    });
  }

  std::vector<std::string> run(unsigned rounds) {
    // Three copiers run. One clones entity_ while the setters write it; one publishes entity_ and
    // reads the instance into target_; one clones target_ while that read writes it.
    race_.copier(rounds, [this](unsigned) {
      std::shared_ptr<T> copy = entity_->clone();
      return whole_(*copy);
    });
    race_.copier(rounds, [this](unsigned round) {
      // Even rounds publish plainly and odd rounds publish with the round number as timestamp, so
      // both publish calls copy the entity under race.
      if (round % 2 == 0) {
        publisher_->publish(*entity_, 10s);
      } else {
        publisher_->publishWithTimestamp(round, *entity_, 10s);
      }
      // A failed read counts as a problem, because something was published just before it.
      if (!subscriber_->readInstanceValue(*entity_, *target_)) return std::string("nothing to read");
      return whole_(*target_);
    });
    race_.copier(rounds, [this](unsigned) {
      std::shared_ptr<T> copy = target_->clone();
      return whole_(*copy);
    });
    return race_.run();
  }

 private:
  std::shared_ptr<T> entity_ = create<T>();
  std::shared_ptr<T> target_ = create<T>();
  std::unique_ptr<vek::kel::ps::Publisher<T>> publisher_;
  std::unique_ptr<vek::kel::ps::Subscriber<T>> subscriber_;
  Check whole_;
  kel_race::Race race_;
};

// Each of the three copiers runs 2000 rounds, and the setters keep going until all copiers finish.
constexpr unsigned kRounds = 2000;

// Puts one problem on each line of the failure message.
std::string joined(const std::vector<std::string>& problems) {
  std::string text;
  for (const auto& problem : problems) text += problem + "\n";
  return text;
}

TEST(SiblingRaceTest, AltAzCopiesHoldWholeAngles) {
  // Values whose halves differ, so that a torn double would show.
  static const std::vector<double> values{0.0, 1.0 / 3.0, -2.0e300, 7.5e-300, 12345.678901};
  auto known = [](double angle) { return std::find(values.begin(), values.end(), angle) != values.end(); };
  RaceOn<quenbirodal::AltAz> race("inproc://siblings-race/altaz", [&](quenbirodal::AltAz& copy) {
    const double alt = copy.getAlt();
    const double az = copy.getAz();
    return known(alt) && known(az) ? std::string() : "torn angle " + std::to_string(alt) + " " + std::to_string(az);
  });
  // alt uses index n mod 5 and az uses 3n mod 5, so the two angles change out of step. For
  // example, n = 2 sets alt to -2.0e300 and az to 1/3.
  race.setter([](quenbirodal::AltAz& e, unsigned n) { e.setAlt(values[n % values.size()]); });
  race.setter([](quenbirodal::AltAz& e, unsigned n) { e.setAz(values[(n * 3) % values.size()]); });
  const auto problems = race.run(kRounds);
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST(SiblingRaceTest, ManeuverCopiesHoldWholeMembers) {
  // The counter's two bytes are equal in every value set.
  RaceOn<tulmerax::rous::Maneuver> race("inproc://siblings-race/maneuver", [](tulmerax::rous::Maneuver& copy) {
    const uint16_t counter = copy.getCounter_act();
    return (counter >> 8) == (counter & 0xff) ? std::string() : "torn counter " + std::to_string(counter);
  });
  // Sets k * 0x101 with k = n mod 256. For example, n = 300 gives k = 44, so the value is 0x2C2C.
  // A counter whose high and low bytes differ would mix two writes.
  race.setter([](tulmerax::rous::Maneuver& e, unsigned n) { e.setCounter_act(static_cast<uint16_t>((n % 256) * 0x101)); });
  // The status flips on every step, while maneuver_in_progress is true only on every third step.
  race.setter([](tulmerax::rous::Maneuver& e, unsigned n) { e.setStatus(n % 2 == 0); });
  race.setter([](tulmerax::rous::Maneuver& e, unsigned n) { e.setManeuver_in_progress(n % 3 == 0); });
  const auto problems = race.run(kRounds);
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

}  // namespace
