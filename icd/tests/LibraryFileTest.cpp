// The built library file: its soname, the libraries it needs at load time (in
// order) and the dynamic symbols it exports of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Path of the built library from ZARVO_LIBRARY_FILE. Every tool run and the file-name check use
// it, and runTool wraps it in single quotes, so the path must not contain a single quote itself.
const std::string kLibrary = ZARVO_LIBRARY_FILE;

// Only checks that the path can be opened for reading, not that it can be executed. REQUIRE_TOOL
// uses it to skip a test instead of failing it when the tool is absent.
bool toolExists(const std::string& path) { return std::ifstream(path).good(); }

// Output of a tool run on the library; fails the test if the tool fails.
std::string runTool(const std::string& tool, const std::string& options) {
  // Tool and library paths are single-quoted so that spaces survive the shell. Options go in
  // unquoted so that "-D --defined-only -C -n" splits into separate arguments. The trailing 2>&1
  // merges the tool's error messages into the output shown on failure.
  const std::string command = "'" + tool + "' " + options + " '" + kLibrary + "' 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // If popen fails, a non-fatal failure is recorded and empty output is returned, so the caller
  // parses nothing and its own expectations then fail too.
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  // Reads in 4096-byte chunks until fread returns 0 at end of stream. Appending exactly n bytes
  // handles the short last chunk.
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  // pclose gives the wait status. WIFEXITED excludes a tool killed by a signal, for which
  // WEXITSTATUS means nothing. The check is EXPECT, not ASSERT, so the output is still returned
  // and parsed.
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << output;
  return output;
}

// GTEST_SKIP returns from the enclosing function, so this macro works only directly in a test
// body, never inside a helper.
#define REQUIRE_TOOL(PATH) \
  if (!toolExists(PATH)) GTEST_SKIP() << "tool not available: " << PATH

// Entries of "readelf -d" in the tool's line order, which the NEEDED order test depends on. A line
// such as "0x... (SONAME) Library soname: [libkel-icd-zarvo.so.3.0]" yields
// "libkel-icd-zarvo.so.3.0".
std::vector<std::string> dynamicEntries(const std::string& kind) {
  std::vector<std::string> out;
  // kind is pasted into the pattern unescaped, so it must be plain letters. [^\[]* stops at the
  // first '[' after the kind, and the capture must be non-empty.
  const std::regex entry("\\(" + kind + "\\)[^\\[]*\\[([^\\]]+)\\]");
  std::istringstream lines(runTool(ZARVO_READELF, "-d"));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) out.push_back(m[1]);
  }
  return out;
}

TEST(LibraryFile, FileNameAndSoname) {
  REQUIRE_TOOL(ZARVO_READELF);
  // If kLibrary had no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path would be
  // compared.
  EXPECT_EQ(kLibrary.substr(kLibrary.rfind('/') + 1), "libkel-icd-zarvo.so.3.0");
  // Compared as a vector, so exactly one SONAME entry must exist.
  EXPECT_EQ(dynamicEntries("SONAME"), std::vector<std::string>{"libkel-icd-zarvo.so.3.0"});
}

TEST(LibraryFile, NeedsTheSiblingsMiddlewareBoostAndLog4cplusInOrder) {
  REQUIRE_TOOL(ZARVO_READELF);
  const auto needed = dynamicEntries("NEEDED");
  // Each entry is a regex matched against the whole NEEDED name. Dots are escaped to match
  // literally, while the Boost and log4cplus versions are left open with ".*".
  const std::vector<std::string> expectedOrder = {
      "libkel-icd-tulmerax\\.so\\.3\\.0", "libkel-icd-varnu\\.so\\.4\\.0",     "libkel-wyb-varnu\\.so\\.4\\.0",
      "libkel-dds-varnu\\.so\\.4\\.0",    "libkel-icd-quenbirodal\\.so\\.0\\.2", "libkel-wyb-quenbirodal\\.so\\.0\\.2",
      "libkel-dds-quenbirodal\\.so\\.0\\.2", "libkel-common\\.so\\.6\\.1",        "libkel\\.so\\.6\\.1",
      "libboost_thread\\.so\\..*",        "libboost_system\\.so\\..*",          "liblog4cplus.*\\.so.*"};
  std::ostringstream all;
  for (const auto& lib : needed) all << lib << " ";
  // Asserted before the loop indexes needed[i], so the loop never reads past the end.
  ASSERT_GE(needed.size(), expectedOrder.size()) << all.str();
  for (std::size_t i = 0; i < expectedOrder.size(); ++i) {
    EXPECT_TRUE(std::regex_match(needed[i], std::regex(expectedOrder[i])))
        << "entry " << i << " is " << needed[i] << ", expected " << expectedOrder[i] << "\nall: " << all.str();
  }
  // After those only the C++ standard, compiler-support and C runtime libraries.
  const std::set<std::string> runtime = {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6"};
  // Every entry after the fixed prefix must be one of the four runtime names. Their order and a
  // missing one are not checked.
  for (std::size_t i = expectedOrder.size(); i < needed.size(); ++i) {
    EXPECT_TRUE(runtime.count(needed[i])) << "unexpected " << needed[i] << "\nall: " << all.str();
  }
}

// One parsed nm line: the address in hex, nm's one-letter symbol class ('T' for code, 'D' for
// initialized data) and the name.
struct Symbol {
  unsigned long long address;
  char type;
  std::string name;  // demangled
};

// The defined dynamic symbols, by address, without those of Boost's headers
// (exception and error-category objects), which are not part of the interface.
std::vector<Symbol> ownSymbols() {
  std::vector<Symbol> out;
  // -D reads the dynamic symbol table and --defined-only drops imported symbols. -C demangles, so
  // names compare as C++ text. -n sorts by ascending address, which RegistryObjectsLieInTableOrder
  // relies on.
  std::istringstream lines(runTool(ZARVO_NM, "-D --defined-only -C -n"));
  // Hex address, one word character as the type, then the rest as the name. Lines without an
  // address fail regex_match and are skipped.
  const std::regex symbol(R"(([0-9a-fA-F]+) (\w) (.+))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, symbol)) continue;
    // Drops any name containing "boost::" anywhere, template arguments included.
    if (m[3].str().find("boost::") != std::string::npos) continue;
    out.push_back({std::stoull(m[1], nullptr, 16), m[2].str()[0], m[3]});
  }
  return out;
}

// The registry data objects in the order of the registry table.
std::vector<std::string> registryObjects() {
  // The bool is the second template argument of KelTypeTraits, and only AsyncCommands uses false.
  // The order must be the registry table order, since RegistryObjectsLieInTableOrder compares
  // whole sequences.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"LgsPositions", "true"},         {"EnablePositionStreamArgs", "true"}, {"SetActiveArgs", "true"},
      {"SetJlmIgnoreArgs", "true"},     {"SetJlmParkPosArgs", "true"},        {"SetOffsetPosArgs", "true"},
      {"SetLaserDetuningArgs", "true"}, {"SetFocusOffsetArgs", "true"},       {"SetOpsStateArgs", "true"},
      {"Commands", "true"},             {"CommandsSync", "true"},             {"CommandsAsync", "true"},
      {"AsyncCommands", "false"}};
  std::vector<std::string> out;
  for (const auto& [type, flag] : types) {
    // Must equal nm -C's spelling exactly, e.g. "vek::kel::KelTypeTraits<zarvo::Commands,
    // true>::name". libraryName goes before name, so 13 types give 26 strings.
    const std::string traits = "vek::kel::KelTypeTraits<zarvo::" + type + ", " + flag + ">::";
    out.push_back(traits + "libraryName");
    out.push_back(traits + "name");
  }
  return out;
}

TEST(LibraryFile, ExportsExactlyTheRegistryNamesAndTheTwoFunctions) {
  REQUIRE_TOOL(ZARVO_NM);
  std::map<std::string, char> own;
  // emplace returns false for a name already present, which flags two symbols demangling to the
  // same text.
  for (const auto& s : ownSymbols()) EXPECT_TRUE(own.emplace(s.name, s.type).second) << "duplicate " << s.name;

  std::map<std::string, char> expected = {
      {"zarvo::Commands::serviceDescription[abi:cxx11]()", 'T'},
      {"zarvo::AsyncCommands::serviceDescription[abi:cxx11]()", 'T'},
  };
  for (const auto& name : registryObjects()) expected.emplace(name, 'D');
  // 26 registry objects plus 2 functions. This guards against registryObjects yielding duplicates,
  // which emplace would drop silently. Map equality then checks both the names and their 'T' or
  // 'D' types.
  ASSERT_EQ(expected.size(), 28u);
  EXPECT_EQ(own, expected);
}

TEST(LibraryFile, RegistryObjectsLieInTableOrder) {
  REQUIRE_TOOL(ZARVO_NM);
  // nm lists by ascending address; objects with data in between are fine.
  std::vector<std::string> inLibrary;
  for (const auto& s : ownSymbols()) {
    // Only exported 'D' symbols are kept, so the two 'T' functions and unexported data between the
    // objects are ignored.
    if (s.type == 'D') inLibrary.push_back(s.name);
  }
  EXPECT_EQ(inLibrary, registryObjects());
}

}  // namespace
