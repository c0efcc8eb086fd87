// The in-process entities of zarvo, made by the middleware by registry pair.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <set>
#include <vector>

#include "TestSupport.hpp"

namespace zarvo_test {
namespace {

// TYPED_TEST_SUITE runs every TYPED_TEST below once for each of the nine types, and each type
// needs a Members specialization.
template <class T>
class EntityTest : public ::testing::Test {};

using EntityTypes =
    ::testing::Types<zarvo::LgsPositions, zarvo::EnablePositionStreamArgs, zarvo::SetActiveArgs,
                     zarvo::SetJlmIgnoreArgs, zarvo::SetJlmParkPosArgs, zarvo::SetOffsetPosArgs,
                     zarvo::SetLaserDetuningArgs, zarvo::SetFocusOffsetArgs, zarvo::SetOpsStateArgs>;
TYPED_TEST_SUITE(EntityTest, EntityTypes);

TYPED_TEST(EntityTest, NewEntityHoldsDefaultsAndKeepsWhatIsSet) {
  auto entity = create<TypeParam>();
  ASSERT_NE(entity, nullptr);
  // Checks that a new entity matches kDefault. fill must then move it away from the default and
  // change must move it again, so a setter that stores nothing fails.
  EXPECT_EQ(Members<TypeParam>::describe(*entity), Members<TypeParam>::kDefault);

  Members<TypeParam>::fill(*entity);
  const auto filled = Members<TypeParam>::describe(*entity);
  EXPECT_NE(filled, Members<TypeParam>::kDefault);
  Members<TypeParam>::change(*entity);
  EXPECT_NE(Members<TypeParam>::describe(*entity), filled);
}

TYPED_TEST(EntityTest, CloneIsDeepAndIndependent) {
  auto original = create<TypeParam>();
  Members<TypeParam>::fill(*original);
  const auto filled = Members<TypeParam>::describe(*original);

  // The copy must be a separate object with the same contents. Each side is then changed and must
  // leave the other as it was.
  std::shared_ptr<TypeParam> copy = original->clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), original.get());
  EXPECT_EQ(Members<TypeParam>::describe(*copy), filled);

  // change() alters nested entities in place, which a shallow copy would share.
  Members<TypeParam>::change(*copy);
  const auto changed = Members<TypeParam>::describe(*copy);
  EXPECT_EQ(Members<TypeParam>::describe(*original), filled);
  Members<TypeParam>::change(*original);
  EXPECT_EQ(Members<TypeParam>::describe(*copy), changed);
}

TYPED_TEST(EntityTest, HasNoKey) {
  auto entity = create<TypeParam>();
  auto other = create<TypeParam>();
  Members<TypeParam>::fill(*entity);

  // keyEquals holds both ways between a filled entity and a default one, so no member takes part
  // in the key.
  EXPECT_FALSE(entity->hasKey());
  EXPECT_TRUE(entity->keyEquals(*other));
  EXPECT_TRUE(other->keyEquals(*entity));
  std::shared_ptr<TypeParam> key = entity->cloneKey();
  ASSERT_NE(key, nullptr);
  // cloneKey carries no filled member over; the result describes as a new entity.
  EXPECT_EQ(Members<TypeParam>::describe(*key), Members<TypeParam>::kDefault);
}

TEST(LgsPositionsTest, NewEntityHasSixDistinctPositions) {
  auto entity = create<zarvo::LgsPositions>();
  auto positions = entity->getLgs_position();
  ASSERT_EQ(positions.size(), 6u);
  // The set compares shared_ptr values by address, so a size of six means no two positions share
  // an AltAz.
  EXPECT_EQ(std::set<std::shared_ptr<quenbirodal::AltAz>>(positions.begin(), positions.end()).size(), 6u);
  EXPECT_EQ(entity->getApply_new_position().size(), 6u);
}

TEST(LgsPositionsTest, GettersReturnWhatWasSet) {
  auto entity = create<zarvo::LgsPositions>();
  std::vector<std::shared_ptr<quenbirodal::AltAz>> positions{altAz(1, 2), altAz(3, 4)};
  vek::kel::shared_vector<const bool> flags{true, false, true};
  // The set calls accept two positions and three flags, so neither array is held to six.
  entity->setLgs_position(positions);
  entity->setApply_new_position(flags);

  EXPECT_EQ(entity->getLgs_position(), positions);  // the same shared AltAz objects
  // Equal data() pointers show that the getter returns the stored vector without copying its
  // elements.
  EXPECT_EQ(entity->getApply_new_position().data(), flags.data());

  auto offsetArgs = create<zarvo::SetOffsetPosArgs>();
  auto offset = altAz(0.5, 0.25);
  offsetArgs->setOffset(offset);
  EXPECT_EQ(offsetArgs->getOffset(), offset);
}

class LgsPositionsLengthTest : public ::testing::TestWithParam<std::size_t> {};

// The lengths 0, 1, 6 and 9 cover empty, below, equal to and above the default six.
TEST_P(LgsPositionsLengthTest, ArraysKeepTheGivenLength) {
  const std::size_t n = GetParam();
  std::vector<std::shared_ptr<quenbirodal::AltAz>> positions;
  std::vector<bool> flags;
  for (std::size_t i = 0; i < n; ++i) {
    positions.push_back(altAz(static_cast<double>(i), 0.0));
    flags.push_back(i % 2 == 0);
  }
  auto entity = create<zarvo::LgsPositions>();
  entity->setLgs_position(positions);
  entity->setApply_new_position(vek::kel::shared_vector<const bool>(flags));

  // The same checks run on the entity and on its clone; altitude i identifies each position in
  // order.
  for (auto& holder : {entity, std::shared_ptr<zarvo::LgsPositions>(entity->clone())}) {
    auto got = holder->getLgs_position();
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(got[i]->getAlt(), static_cast<double>(i));
    EXPECT_EQ(holder->getApply_new_position().to_vector(), flags);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, LgsPositionsLengthTest, ::testing::Values(0u, 1u, 6u, 9u));

TEST(LgsPositionsTest, CloneSharesNoStorage) {
  auto original = create<zarvo::LgsPositions>();
  Members<zarvo::LgsPositions>::fill(*original);
  std::shared_ptr<zarvo::LgsPositions> copy = original->clone();

  auto a = original->getLgs_position();
  auto b = copy->getLgs_position();
  ASSERT_EQ(a.size(), b.size());
  // Unlike the setters, clone makes new AltAz objects and new flag storage.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NE(a[i], b[i]);
  EXPECT_NE(original->getApply_new_position().data(), copy->getApply_new_position().data());
}

TEST(LgsPositionsTest, SwapLeavesTheCallerThePreviousContents) {
  auto entity = create<zarvo::LgsPositions>();
  const vek::kel::shared_vector<const bool> before{true, true, false, false, true, false};
  entity->setApply_new_position(before);

  vek::kel::shared_vector<const bool> mine{false, true};
  const auto* mineStorage = mine.data();
  // The swap exchanges storage: mine gets before's buffer and the entity gets mine's buffer, with
  // no elements copied.
  entity->swapApply_new_position(mine);

  EXPECT_EQ(mine, before);
  EXPECT_EQ(mine.data(), before.data());
  EXPECT_EQ(entity->getApply_new_position().to_vector(), (std::vector<bool>{false, true}));
  EXPECT_EQ(entity->getApply_new_position().data(), mineStorage);
}

}  // namespace
}  // namespace zarvo_test
