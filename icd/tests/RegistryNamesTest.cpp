// The registry pairs exported by the library, read through the load-time link.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "zarvo/zarvo.hpp"

namespace {

// Holds the addresses of the static members, not their values, so each read goes through the
// symbol bound when the library was loaded.
struct RegistryEntry {
  const char* const* libraryName;  // the exported objects themselves
  const char* const* name;
  const char* className;
  bool flag;
};

// B serves both as the template argument and as the stored flag, so the two cannot disagree.
template <class T, bool B>
RegistryEntry entry(const char* className) {
  return {&vek::kel::KelTypeTraits<T, B>::libraryName, &vek::kel::KelTypeTraits<T, B>::name, className, B};
}

// In the order of the registry table.
const std::vector<RegistryEntry>& registryTable() {
  // Function-local static, built on first call and shared by the parameterized suite and the later
  // tests.
  static const std::vector<RegistryEntry> table = {
      entry<zarvo::LgsPositions, true>("LgsPositions"),
      entry<zarvo::EnablePositionStreamArgs, true>("EnablePositionStreamArgs"),
      entry<zarvo::SetActiveArgs, true>("SetActiveArgs"),
      entry<zarvo::SetJlmIgnoreArgs, true>("SetJlmIgnoreArgs"),
      entry<zarvo::SetJlmParkPosArgs, true>("SetJlmParkPosArgs"),
      entry<zarvo::SetOffsetPosArgs, true>("SetOffsetPosArgs"),
      entry<zarvo::SetLaserDetuningArgs, true>("SetLaserDetuningArgs"),
      entry<zarvo::SetFocusOffsetArgs, true>("SetFocusOffsetArgs"),
      entry<zarvo::SetOpsStateArgs, true>("SetOpsStateArgs"),
      entry<zarvo::Commands, true>("Commands"),
      entry<zarvo::CommandsSync, true>("CommandsSync"),
      entry<zarvo::CommandsAsync, true>("CommandsAsync"),
      entry<zarvo::AsyncCommands, false>("AsyncCommands"),
  };
  return table;
}

class RegistryPairTest : public ::testing::TestWithParam<RegistryEntry> {};

TEST_P(RegistryPairTest, NameIsPackageUnderscoreClass) {
  const auto& e = GetParam();
  // Checked before dereferencing, because STREQ and the std::string built from *e.name below need
  // non-null pointers.
  ASSERT_NE(*e.libraryName, nullptr);
  ASSERT_NE(*e.name, nullptr);
  EXPECT_STREQ(*e.libraryName, "zarvo");
  // For className "SetActiveArgs" the expected name is "zarvo_SetActiveArgs".
  EXPECT_EQ(std::string(*e.name), std::string(*e.libraryName) + "_" + e.className);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, RegistryPairTest, ::testing::ValuesIn(registryTable()),
                         [](const auto& info) {
                           // Gives test names such as "Commands_true" and "AsyncCommands_false",
                           // built only of letters and underscores.
                           return std::string(info.param.className) + (info.param.flag ? "_true" : "_false");
                         });

TEST(RegistryNames, AsyncServiceAloneHasFlagFalse) {
  // The extra parentheses keep the comma between template arguments from splitting the macro's
  // arguments.
  EXPECT_STREQ((vek::kel::KelTypeTraits<zarvo::AsyncCommands, false>::name), "zarvo_AsyncCommands");
  EXPECT_STREQ((vek::kel::KelTypeTraits<zarvo::CommandsAsync, true>::name), "zarvo_CommandsAsync");
  EXPECT_STREQ((vek::kel::KelTypeTraits<zarvo::Commands, true>::name), "zarvo_Commands");
  EXPECT_STREQ((vek::kel::KelTypeTraits<zarvo::CommandsSync, true>::name), "zarvo_CommandsSync");
}

TEST(RegistryNames, AllLibraryNamesShareOneTextAndEveryNameHasItsOwn) {
  const auto& table = registryTable();
  std::set<const char*> names;
  for (const auto& e : table) {
    // Compares pointers, not text: every libraryName must be the very same object as the first
    // entry's.
    EXPECT_EQ(*e.libraryName, *table.front().libraryName) << e.className;
    names.insert(*e.name);
  }
  // Pointers again, so 13 distinct name objects are needed; equal text stored twice would still
  // count twice.
  EXPECT_EQ(names.size(), table.size());
  // No name may share its storage with the common libraryName.
  EXPECT_EQ(names.count(*table.front().libraryName), 0u);
}

}  // namespace
