// Threads sharing one entity: setters of every member kind race the copies
// the middleware makes of it (clone, publish and read, readInstanceValue and
// data-access reads into entities that other threads use at the same time).
// Every copy holds each member whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Race.hpp"
#include "TestSupport.hpp"
#include "vek/kel/DroFactory.hpp"
#include "vek/kel/ps/Publisher.hpp"
#include "vek/kel/ps/Subscriber.hpp"
#include "vek/kel/rr/da/DataAccess.hpp"

namespace zarvo_test {
namespace {

using namespace std::chrono_literals;
using kel_race::Race;
using AltAzPtr = std::shared_ptr<quenbirodal::AltAz>;
using Flags = vek::kel::shared_vector<const bool>;

constexpr unsigned kRounds = 2000;
// Every check returns this when the copy is whole; callers detect a problem with empty() on the
// result.
const std::string kNoProblem;

// Puts each problem on its own line for the EXPECT failure message; no problems give empty text.
std::string joined(const std::vector<std::string>& problems) {
  std::string text;
  for (const auto& problem : problems) text += problem + "\n";
  return text;
}

// The six stars of one set call carry its signature s as their altitude;
// writers in place only ever flip the sign of an azimuth.
std::vector<AltAzPtr> stars(unsigned s) {
  // For s = 5 this gives six points (5, -5). In-place writers only negate the azimuth, so a whole
  // point always has az equal to alt or to -alt. Six equal altitudes show that the stars came from
  // a single call.
  std::vector<AltAzPtr> result;
  for (int i = 0; i < 6; ++i) result.push_back(altAz(s, -static_cast<double>(s)));
  return result;
}

// A flag vector whose length tells what it holds.
bool flagAt(std::size_t i, std::size_t n) { return (i + n) % 3 == 0; }

// The length n runs from 1 to 7 and picks the pattern. For s = 9, n = 3 and the values are
// {1,0,0}. A vector whose length came from one call and whose contents came from another therefore
// fails wholeFlags.
Flags flags(unsigned s) {
  const std::size_t n = 1 + s % 7;
  std::vector<bool> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = flagAt(i, n);
  return Flags(values);
}

// Recomputes the expected flag at each index from the vector's own length; an empty vector passes.
std::string wholeFlags(const Flags& vector) {
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (vector[i] != flagAt(i, vector.size())) return "torn flag vector of length " + std::to_string(vector.size());
  }
  return kNoProblem;
}

// Reads alt and az through separate getters, because another thread may negate az between the two
// reads, and either sign counts as whole. alt is passed back so the caller can compare the six
// stars.
std::string wholePoint(const AltAzPtr& point, double& alt) {
  if (!point) return "null AltAz";
  alt = point->getAlt();
  const double az = point->getAz();
  if (az != alt && az != -alt) return "torn AltAz " + describe(point);
  return kNoProblem;
}

// A copy is whole only if it has exactly six stars from one set call, a flag vector that matches
// its own length and one of the two preset values the setters write.
std::string wholePositions(zarvo::LgsPositions& entity) {
  const auto points = entity.getLgs_position();
  if (points.size() != 6) return "stars: " + std::to_string(points.size());
  double first = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    double alt = 0.0;
    if (auto problem = wholePoint(points[i], alt); !problem.empty()) return problem;
    if (i == 0) first = alt;
    // A different altitude means the copy mixes points from two stars() calls.
    if (alt != first) return "stars of different set calls: " + std::to_string(first) + " " + std::to_string(alt);
  }
  if (auto problem = wholeFlags(entity.getApply_new_position()); !problem.empty()) return problem;
  const auto mode = entity.getPreset_with_lpc();
  if (mode != zarvo::BLIND_PRESET && mode != zarvo::PRESET_WITH_LPC) return "preset " + std::to_string(mode);
  return kNoProblem;
}

// Starts with stars and flags that already pass wholePositions, so copies taken before any setter
// runs are checked too.
std::shared_ptr<zarvo::LgsPositions> newPositions() {
  auto entity = create<zarvo::LgsPositions>();
  entity->setLgs_position(stars(0));
  entity->setApply_new_position(flags(0));
  return entity;
}

// Owns a publisher and a subscriber of T on one topic; each Endpoints in a test gets its own
// topic.
template <class T>
struct Endpoints {
  explicit Endpoints(const std::string& topic) {
    using Names = vek::kel::KelTypeTraits<T, true>;
    // reset hands the raw pointer returned by the middleware to the unique_ptr, which then owns
    // it.
    publisher.reset(inprocKel()->createPublisherEntity<T>(Names::libraryName, Names::name, topic, {}, {}));
    subscriber.reset(inprocKel()->createSubscriberEntity<T>(Names::libraryName, Names::name, topic, {}, {}));
  }

  // Even rounds use plain publish and odd rounds publish with the round number as timestamp, so
  // both paths race the setters.
  void publish(const T& entity, unsigned round) {
    if (round % 2 == 0) {
      publisher->publish(entity, 10s);
    } else {
      publisher->publishWithTimestamp(round, entity, 10s);
    }
  }

  // Publishes source and reads the sample into target.
  std::string copy(const T& source, T& target, unsigned round) {
    publish(source, round);
    // A false result from readInstanceValue becomes a problem, so an empty read is not mistaken
    // for a whole copy.
    return subscriber->readInstanceValue(source, target) ? kNoProblem : "nothing to read";
  }

  std::unique_ptr<vek::kel::ps::Publisher<T>> publisher;
  std::unique_ptr<vek::kel::ps::Subscriber<T>> subscriber;
};

std::string nothingWrong() { return kNoProblem; }

TEST(EntityRaceTest, LgsPositionsCopiesAreWholeWhileEveryMemberIsSet) {
  auto entity = newPositions();
  auto target = newPositions();
  auto sharing = newPositions();  // holds the same AltAz objects as entity
  Endpoints<zarvo::LgsPositions> stream("inproc://race/positions/stream");
  Endpoints<zarvo::LgsPositions> there("inproc://race/positions/there");
  Endpoints<zarvo::LgsPositions> back("inproc://race/positions/back");
  // sharing is written into this store and read back into target.
  auto access = vek::kel::DroFactory::getInstance().getDataAccess("inproc://race/positions/store", {}, {});

  Race race;
  race.setter([&](unsigned n) {
    entity->setLgs_position(stars(n));
    return nothingWrong();
  });
  // Odd n assigns a new vector; even n swaps one in. After the swap, mine holds the entity's
  // previous flags, which must also be whole, so this setter checks them itself.
  race.setter([&](unsigned n) {
    if (n % 2 == 1) {
      entity->setApply_new_position(flags(n));
      return nothingWrong();
    }
    Flags mine = flags(n);
    entity->swapApply_new_position(mine);
    return wholeFlags(mine);
  });
  race.setter([&](unsigned n) {
    // Alternates between the only two presets that wholePositions accepts.
    entity->setPreset_with_lpc(n % 2 == 1 ? zarvo::PRESET_WITH_LPC : zarvo::BLIND_PRESET);
    return nothingWrong();
  });
  race.setter([&](unsigned n) {
    // Negates each azimuth in place on the objects the entity holds, keeping az equal to ±alt.
    // When n is 0, 8, 16 and so on, it also gives sharing those same objects, so the clones of
    // sharing and the store writes read points while this setter flips them.
    const auto points = entity->getLgs_position();
    for (const auto& point : points) point->setAz(-point->getAz());
    if (n % 8 == 0) sharing->setLgs_position(points);
    return nothingWrong();
  });

  race.copier(kRounds, [&](unsigned) {
    // The clone is taken while all four setters run on entity.
    std::shared_ptr<zarvo::LgsPositions> copy = entity->clone();
    return wholePositions(*copy);
  });
  race.copier(kRounds, [&](unsigned) {
    std::shared_ptr<zarvo::LgsPositions> copy = sharing->clone();
    return wholePositions(*copy);
  });
  race.copier(kRounds, [&](unsigned round) {
    stream.publish(*entity, round);
    // Every sample returned by the read must be whole, not only the last one.
    for (const auto& sample : stream.subscriber->read(0)) {
      if (auto problem = wholePositions(*sample); !problem.empty()) return problem;
    }
    return nothingWrong();
  });
  // Into target and back into entity at once: each is assigned while the
  // other is copied, and entity while its setters run.
  race.copier(kRounds, [&](unsigned round) {
    // Publishes entity and reads the sample into target.
    if (auto problem = there.copy(*entity, *target, round); !problem.empty()) return problem;
    return wholePositions(*target);
  });
  race.copier(kRounds, [&](unsigned round) {
    // Publishes target and reads the sample into entity, so the middleware assigns entity while
    // its setters run and the clone copier reads it.
    if (auto problem = back.copy(*target, *entity, round); !problem.empty()) return problem;
    return wholePositions(*entity);
  });
  race.copier(kRounds, [&](unsigned) {
    vek::kel::rr::da::SampleInfo info;
    // target is also assigned by the copier above, so this read races that one.
    access->writeEntity(*sharing);
    access->readEntity(*target, info);
    return info.valid ? wholePositions(*target) : "nothing stored";
  });

  const auto problems = race.run();
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

// Only the offset is checked: setUnit runs only to contend on the same entity. The first setter
// swaps in a new point (n, -n) and the second negates the azimuth of the point currently held.
TEST(EntityRaceTest, SetOffsetPosArgsCopiesHoldOneWholeOffset) {
  auto args = create<zarvo::SetOffsetPosArgs>();
  auto target = create<zarvo::SetOffsetPosArgs>();
  Endpoints<zarvo::SetOffsetPosArgs> stream("inproc://race/offsets/stream");
  Endpoints<zarvo::SetOffsetPosArgs> there("inproc://race/offsets/there");

  // The altitude output is discarded because a single point has nothing to compare it with.
  auto whole = [](zarvo::SetOffsetPosArgs& copy) {
    double alt = 0.0;
    return wholePoint(copy.getOffset(), alt);
  };
  Race race;
  race.setter([&](unsigned n) {
    args->setOffset(altAz(n, -static_cast<double>(n)));
    return nothingWrong();
  });
  race.setter([&](unsigned) {
    // getOffset returns the held object, so negating through it changes the entity in place.
    auto offset = args->getOffset();
    offset->setAz(-offset->getAz());
    return nothingWrong();
  });
  race.setter([&](unsigned n) {
    args->setUnit(static_cast<int32_t>(n));
    return nothingWrong();
  });

  race.copier(kRounds, [&](unsigned) {
    std::shared_ptr<zarvo::SetOffsetPosArgs> copy = args->clone();
    return whole(*copy);
  });
  race.copier(kRounds, [&](unsigned round) {
    stream.publish(*args, round);
    for (const auto& sample : stream.subscriber->read(0)) {
      if (auto problem = whole(*sample); !problem.empty()) return problem;
    }
    return nothingWrong();
  });
  race.copier(kRounds, [&](unsigned round) {
    if (auto problem = there.copy(*args, *target, round); !problem.empty()) return problem;
    return whole(*target);
  });

  const auto problems = race.run();
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST(EntityRaceTest, ScalarMembersAreCopiedWhole) {
  // Values whose halves differ, so that a torn double would show.
  const std::vector<double> values{1.0 / 3.0, -2.0e300, 7.5e-300, 12345.678901};
  // 0.0 is accepted because a new entity's offset is 0 until the setter first runs; all
  // comparisons are exact.
  auto known = [&](double value) {
    for (double v : values) {
      if (v == value) return true;
    }
    return value == 0.0;
  };
  auto args = create<zarvo::SetFocusOffsetArgs>();
  auto target = create<zarvo::SetFocusOffsetArgs>();
  Endpoints<zarvo::SetFocusOffsetArgs> there("inproc://race/focus/there");
  auto whole = [&](zarvo::SetFocusOffsetArgs& copy) {
    return known(copy.getOffset()) ? kNoProblem : "torn offset " + std::to_string(copy.getOffset());
  };

  Race race;
  race.setter([&](unsigned n) {
    args->setOffset(values[n % values.size()]);
    args->setUnit(static_cast<int32_t>(n));
    return nothingWrong();
  });
  race.copier(kRounds, [&](unsigned) {
    std::shared_ptr<zarvo::SetFocusOffsetArgs> copy = args->clone();
    return whole(*copy);
  });
  race.copier(kRounds, [&](unsigned round) {
    if (auto problem = there.copy(*args, *target, round); !problem.empty()) return problem;
    return whole(*target);
  });

  const auto problems = race.run();
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

}  // namespace
}  // namespace zarvo_test
