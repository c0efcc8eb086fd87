// The service description document returned by both serviceDescription
// functions: text layout, XML structure, include expansion and content.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zarvo/zarvo.hpp"

namespace {

using tinyxml2::XMLComment;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

// Holds the result of the first call for the whole run. Later calls are compared against this one
// copy, so any change between calls shows up.
const std::string& documentText() {
  static const std::string text = zarvo::Commands::serviceDescription();
  return text;
}

// The parsed document, kept for the whole test program.
const XMLDocument& parsedDocument() {
  // Held by a static pointer and not deleted, so the returned reference stays valid up to program
  // exit. Parse takes the length, so the text needs no terminator. A parse error is not raised
  // here; it is reported through ErrorID in ParsesWithTypesRootAndTopLevelOrder.
  static XMLDocument* doc = [] {
    auto* d = new XMLDocument(/*processEntities=*/true, tinyxml2::PRESERVE_WHITESPACE);
    d->Parse(documentText().data(), documentText().size());
    return d;
  }();
  return *doc;
}

const XMLElement& root() {
  // If parsing failed, RootElement is null. Throwing lets gtest record the exception as a failure
  // of the current test instead of dereferencing null.
  const XMLElement* r = parsedDocument().RootElement();
  if (r == nullptr) throw std::runtime_error("document has no root element");
  return *r;
}

// Maps a missing attribute to "", so concatenations like href plus name work for elements that
// carry only one of them. An absent value and an empty one look the same.
std::string attr(const XMLElement& e, const char* name) {
  const char* v = e.Attribute(name);
  return v ? v : "";
}

// Only element children, in document order; comments and any text nodes are skipped.
std::vector<const XMLElement*> childElements(const XMLNode& parent) {
  std::vector<const XMLElement*> out;
  for (const XMLElement* c = parent.FirstChildElement(); c; c = c->NextSiblingElement()) out.push_back(c);
  return out;
}

// Pre-order depth-first walk, parent before children, including e itself. It reaches inside
// expanded includes too.
void forEachElement(const XMLElement& e, const std::function<void(const XMLElement&)>& visit) {
  visit(e);
  for (const XMLElement* c : childElements(e)) forEachElement(*c, visit);
}

// Counts comments at every depth below node, not node itself.
int countComments(const XMLNode& node) {
  int n = 0;
  for (const XMLNode* c = node.FirstChild(); c; c = c->NextSibling()) {
    if (c->ToComment()) ++n;
    n += countComments(*c);
  }
  return n;
}

// Looks only at direct children and returns the first include whose href matches, or nullptr.
const XMLElement* includeOf(const XMLElement& types, const std::string& href) {
  for (const XMLElement* c : childElements(types)) {
    if (std::string(c->Name()) == "include" && attr(*c, "href") == href) return c;
  }
  return nullptr;
}

// First package child, or nullptr; callers dereference the result directly.
const XMLElement* packageOf(const XMLElement& types) { return types.FirstChildElement("package"); }

// The package element of a name, wherever it is in the document.
const XMLElement* findPackage(const std::string& name) {
  const XMLElement* found = nullptr;
  // Searches the whole tree. If two packages shared a name, the last one in document order would
  // win, because found is overwritten.
  forEachElement(root(), [&](const XMLElement& e) {
    if (std::string(e.Name()) == "package" && attr(e, "name") == name) found = &e;
  });
  return found;
}

// ------------------------------------------------------------ the functions

TEST(ServiceDescriptionFunctions, BothReturnTheSameFreshText) {
  // Not const, so it can be overwritten below to show later calls are unaffected.
  std::string first = zarvo::Commands::serviceDescription();
  const std::string fromAsync = zarvo::AsyncCommands::serviceDescription();
  EXPECT_EQ(first, fromAsync);
  EXPECT_FALSE(first.empty());
  // find inspects the full size(), so an embedded '\0' would be found even though c_str() readers
  // would stop there.
  EXPECT_EQ(first.find('\0'), std::string::npos) << "no terminating character inside the text";
  EXPECT_NE(first.data(), fromAsync.data());

  // Each call builds a new string: changing one result affects no later call.
  first.assign("changed");
  // Compared against fromAsync, not first, since first has just been overwritten.
  EXPECT_EQ(zarvo::Commands::serviceDescription(), fromAsync);
  EXPECT_EQ(zarvo::AsyncCommands::serviceDescription(), fromAsync);
}

TEST(ServiceDescriptionFunctions, CallableFromManyThreadsAtOnce) {
  // Copied once on the main thread before any worker starts.
  const std::string expected = documentText();
  constexpr int kThreads = 8;
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(m);
        // Barrier: each thread counts itself in, and the last one to arrive wakes the others. The
        // wait predicate also lets a thread that arrives after notify_all pass without blocking,
        // so all 8 loops start together.
        if (++waiting == kThreads) cv.notify_all();
        cv.wait(lock, [&] { return waiting == kThreads; });
      }
      for (int i = 0; i < 50; ++i) {
        // (t + i) % 2 alternates the two functions per iteration and offsets them per thread, so
        // both are running at once. Over 8 threads × 50 iterations that makes 400 calls.
        const std::string text =
            (t + i) % 2 ? zarvo::Commands::serviceDescription() : zarvo::AsyncCommands::serviceDescription();
        // Atomic because all threads increment it concurrently. It is read only after every join.
        if (text != expected) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ------------------------------------------------------------------ layout

struct TextLine {
  int number;
  std::string text;
  // Set from the line holding "<!--" up to and including the line holding "-->".
  bool inComment;     // the line belongs to a comment
  bool opensComment;  // ... and holds its "<!--"
  bool closesComment; // ... and holds its "-->"
};

// The size check comes first, so s.size() - tail.size() cannot wrap below zero.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<TextLine> textLines() {
  std::vector<TextLine> out;
  const std::string& s = documentText();
  bool comment = false;
  int number = 0;
  for (std::size_t start = 0; start < s.size();) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    TextLine line{++number, s.substr(start, end - start), false, false, false};
    // rfind with position 0 is a starts-with test.
    if (!comment && line.text.rfind("<!--", 0) == 0) {
      comment = true;
      line.opensComment = true;
    }
    if (comment) {
      line.inComment = true;
      // Drops the opener before checking the end so the two cannot overlap. "<!-->" ends in "-->",
      // but its rest ">" does not, so the comment stays open.
      const std::string rest = line.opensComment ? line.text.substr(4) : line.text;
      line.closesComment = endsWith(rest, "-->");
      comment = !line.closesComment;
    }
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

TEST(ServiceDescriptionLayout, DeclarationRootAndLineEnds) {
  const std::string& s = documentText();
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<types>\n";
  ASSERT_GE(s.size(), head.size());
  EXPECT_EQ(s.substr(0, head.size()), head);
  // The document must end with </types> on its own line followed by one newline.
  const std::string tail = "\n</types>\n";
  ASSERT_GE(s.size(), tail.size());
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
  // Line ends are '\n' only.
  EXPECT_EQ(s.find('\r'), std::string::npos);
}

TEST(ServiceDescriptionLayout, OneUnindentedTagPerLineAndNoSelfClosingTag) {
  // The whole line must be one tag with no indentation. Attributes are separated by single spaces
  // and quoted with '"'. Values exclude <, > and &, so no entity references appear.
  const std::regex tagLine(R"(</?[A-Za-z]+( [A-Za-z]+="[^"<>&]*")*>)");
  const std::regex closingTag(R"(</[A-Za-z]+>)");
  // Counts every line after the declaration that is outside comments. 480 is twice the 240
  // elements counted by ElementCountTest: 4+6+4+9+21+30+2+101+3+36+24.
  int tags = 0;
  for (const auto& line : textLines()) {
    if (line.number == 1 || line.inComment) continue;
    ++tags;
    EXPECT_TRUE(std::regex_match(line.text, tagLine)) << "line " << line.number << ": [" << line.text << "]";
    // The regex already rejects "/>"; this separate check gives a clearer message.
    EXPECT_EQ(line.text.find("/>"), std::string::npos) << "self-closing tag on line " << line.number;
    if (line.text.rfind("</", 0) != 0) continue;
    // Closing tags must carry no attributes.
    EXPECT_TRUE(std::regex_match(line.text, closingTag)) << "line " << line.number;
  }
  // Two tag lines for each of the 240 elements.
  EXPECT_EQ(tags, 480);
}

TEST(ServiceDescriptionLayout, CommentsStandAloneBetweenTagsAndTextOutsideIsAscii) {
  const auto lines = textLines();
  ASSERT_FALSE(lines.empty());
  // A last line still inside a comment without its "-->" means the comment never closed.
  EXPECT_FALSE(lines.back().inComment && !lines.back().closesComment) << "unterminated comment";
  for (const auto& line : lines) {
    if (!line.inComment) {
      // unsigned char keeps bytes 0x80 and above from turning negative; comments may hold such
      // bytes.
      for (unsigned char ch : line.text) {
        EXPECT_LT(ch, 0x80) << "non-ASCII character outside comments on line " << line.number;
      }
      continue;
    }
    // Inside a comment "--" appears only in its own delimiters, which stand at
    // the start of its first line and the end of its last line.
    std::string inner = line.text;
    // The delimiters are removed before searching, since "--" is not allowed inside an XML
    // comment. A one-line comment loses both. resize cannot underflow because closesComment means
    // the text ends in "-->".
    if (line.opensComment) inner.erase(0, 4);
    if (line.closesComment) inner.resize(inner.size() - 3);
    EXPECT_EQ(inner.find("--"), std::string::npos) << "line " << line.number << ": [" << line.text << "]";
  }
}

// --------------------------------------------------------------- structure

TEST(ServiceDescriptionStructure, ParsesWithTypesRootAndTopLevelOrder) {
  // Asserted first so the structural checks stop at a failed parse; ErrorStr gives the reason.
  ASSERT_EQ(parsedDocument().ErrorID(), tinyxml2::XML_SUCCESS) << parsedDocument().ErrorStr();
  EXPECT_STREQ(root().Name(), "types");
  std::vector<std::string> top;
  // Includes carry only href and packages only name, so the strings read e.g. "include varnu.xml"
  // and "package zarvo".
  for (const XMLElement* c : childElements(root())) top.push_back(std::string(c->Name()) + " " + attr(*c, "href") + attr(*c, "name"));
  EXPECT_EQ(top, (std::vector<std::string>{"include varnu.xml", "include quenbirodal.xml", "include tulmerax.xml",
                                           "package zarvo"}));
}

// Pairs a tag name with its expected count over the whole tree.
class ElementCountTest : public ::testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(ElementCountTest, WholeDocument) {
  int n = 0;
  // Adding the bool counts 1 per match. Nested types elements count too: the root plus three
  // expanded includes make 4.
  forEachElement(root(), [&](const XMLElement& e) { n += std::string(e.Name()) == GetParam().first; });
  EXPECT_EQ(n, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Counts, ElementCountTest,
                         ::testing::Values(std::make_pair("types", 4), std::make_pair("include", 6),
                                           std::make_pair("package", 4), std::make_pair("enum", 9),
                                           std::make_pair("enumerator", 21), std::make_pair("struct", 30),
                                           std::make_pair("exception", 2), std::make_pair("member", 101),
                                           std::make_pair("interface", 3), std::make_pair("method", 36),
                                           std::make_pair("argument", 24)),
                         [](const auto& info) { return std::string(info.param.first); });

// attributes gives the only allowed order, required those that must be present, and children the
// allowed child tags.
struct Vocabulary {
  std::vector<std::string> attributes;  // in their fixed order
  std::set<std::string> required;
  std::set<std::string> children;
};

const std::map<std::string, Vocabulary>& vocabulary() {
  // For example, a member may add nonBasicTypeName and arrayDimensions but must carry name, type
  // and key.
  static const std::map<std::string, Vocabulary> v = {
      {"types", {{}, {}, {"include", "package"}}},
      {"include", {{"href"}, {"href"}, {"types"}}},
      {"package", {{"name"}, {"name"}, {"enum", "struct", "exception", "interface"}}},
      {"enum", {{"name"}, {"name"}, {"enumerator"}}},
      {"enumerator", {{"name"}, {"name"}, {}}},
      {"struct", {{"name", "trace"}, {"name", "trace"}, {"member"}}},
      {"exception", {{"name"}, {"name"}, {"member"}}},
      {"member", {{"name", "type", "nonBasicTypeName", "arrayDimensions", "key"}, {"name", "type", "key"}, {}}},
      {"interface", {{"name"}, {"name"}, {"method"}}},
      {"method",
       {{"name", "returnType", "nonBasicReturnTypeName", "arrayDimensions", "throws"},
        {"name", "returnType", "throws"},
        {"argument"}}},
      {"argument", {{"name", "type", "nonBasicTypeName", "arrayDimensions"}, {"name", "type"}, {}}},
  };
  return v;
}

TEST(ServiceDescriptionStructure, ElementsAttributesAndChildrenFollowTheVocabulary) {
  const std::set<std::string> types = {"string", "int32_t", "uint16_t", "double", "boolean", "nonBasic"};
  const std::regex dims(R"(\(\d+\)|\[\d+\])");
  forEachElement(root(), [&](const XMLElement& e) {
    const std::string tag = e.Name();
    const auto it = vocabulary().find(tag);
    // An ASSERT inside the lambda returns only from this visit, so the remaining elements are
    // still checked.
    ASSERT_NE(it, vocabulary().end()) << "unknown element " << tag << " on line " << e.GetLineNum();
    const Vocabulary& v = it->second;

    std::vector<std::string> names;
    for (const auto* a = e.FirstAttribute(); a; a = a->Next()) names.push_back(a->Name());
    std::vector<std::string> expected;
    // Keeps, in the fixed order, each attribute that is present or required. Comparing with the
    // actual list rejects unknown, misordered or missing ones. A member with arrayDimensions
    // expects [name, type, arrayDimensions, key].
    for (const auto& name : v.attributes) {
      if (e.Attribute(name.c_str()) || v.required.count(name)) expected.push_back(name);
    }
    EXPECT_EQ(names, expected) << tag << " on line " << e.GetLineNum();

    for (const XMLNode* c = e.FirstChild(); c; c = c->NextSibling()) {
      // No text node may appear anywhere, so elements hold only elements and comments.
      EXPECT_EQ(c->ToText(), nullptr) << "text inside " << tag << " on line " << e.GetLineNum();
      if (const XMLElement* ce = c->ToElement()) {
        EXPECT_TRUE(v.children.count(ce->Name())) << ce->Name() << " inside " << tag << " on line " << e.GetLineNum();
      }
    }

    for (const char* typeAttr : {"type", "returnType"}) {
      if (const char* t = e.Attribute(typeAttr)) {
        EXPECT_TRUE(types.count(t)) << t << " on line " << e.GetLineNum();
      }
    }
    // nonBasicTypeName or nonBasicReturnTypeName must appear exactly when the type is nonBasic.
    const bool nonBasic = attr(e, "type") == "nonBasic" || attr(e, "returnType") == "nonBasic";
    const bool named = e.Attribute("nonBasicTypeName") || e.Attribute("nonBasicReturnTypeName");
    EXPECT_EQ(nonBasic, named) << "type name given exactly for nonBasic, line " << e.GetLineNum();
    if (const char* d = e.Attribute("arrayDimensions")) {
      // The whole value must be digits in parentheses, as in "(6)", or in brackets, as in "[4]".
      EXPECT_TRUE(std::regex_match(d, dims)) << d;
    }
    if (tag == "struct") {
      EXPECT_EQ(attr(e, "trace"), "false");
    }
    if (tag == "member") {
      EXPECT_TRUE(attr(e, "key") == "false" || attr(e, "key") == "true");
    }
  });
}

TEST(ServiceDescriptionStructure, FirstIncludeOfAFileIsExpandedLaterOnesAreEmpty) {
  const XMLElement* varnu = includeOf(root(), "varnu.xml");
  const XMLElement* quenbirodal = includeOf(root(), "quenbirodal.xml");
  const XMLElement* tulmerax = includeOf(root(), "tulmerax.xml");
  ASSERT_TRUE(varnu && quenbirodal && tulmerax);

  // An expanded include holds exactly one element, a types element; otherwise nullptr.
  auto expandedTypes = [](const XMLElement* include) -> const XMLElement* {
    const auto children = childElements(*include);
    if (children.size() != 1 || std::string(children[0]->Name()) != "types") return nullptr;
    return children[0];
  };
  // Empty means no child node at all, not even a comment. A null include counts as not empty.
  auto isEmpty = [](const XMLElement* include) { return include && include->FirstChild() == nullptr; };

  const XMLElement* varnuTypes = expandedTypes(varnu);
  ASSERT_NE(varnuTypes, nullptr);
  // The varnu description holds only its package.
  EXPECT_EQ(childElements(*varnuTypes).size(), 1u);
  EXPECT_EQ(attr(*packageOf(*varnuTypes), "name"), "varnu");

  const XMLElement* quenbirodalTypes = expandedTypes(quenbirodal);
  ASSERT_NE(quenbirodalTypes, nullptr);
  // The quenbirodal description holds an empty varnu include, then its package.
  EXPECT_EQ(childElements(*quenbirodalTypes).size(), 2u);
  EXPECT_TRUE(isEmpty(includeOf(*quenbirodalTypes, "varnu.xml")));
  EXPECT_EQ(attr(*packageOf(*quenbirodalTypes), "name"), "quenbirodal");

  const XMLElement* tulmeraxTypes = expandedTypes(tulmerax);
  ASSERT_NE(tulmeraxTypes, nullptr);
  std::vector<std::string> order;
  for (const XMLElement* c : childElements(*tulmeraxTypes)) order.push_back(attr(*c, "href") + attr(*c, "name"));
  // Inside tulmerax, both earlier files appear again as includes, which must be empty because each
  // was already expanded at top level.
  EXPECT_EQ(order, (std::vector<std::string>{"varnu.xml", "quenbirodal.xml", "tulmerax"}));
  EXPECT_TRUE(isEmpty(includeOf(*tulmeraxTypes, "varnu.xml")));
  EXPECT_TRUE(isEmpty(includeOf(*tulmeraxTypes, "quenbirodal.xml")));

  // An empty include is its opening tag line directly followed by its closing tag line.
  auto occurrences = [](const std::string& needle) {
    int n = 0;
    // Advances by one past each hit, so every starting position is counted.
    for (auto at = documentText().find(needle); at != std::string::npos; at = documentText().find(needle, at + 1)) ++n;
    return n;
  };
  // An empty varnu include appears inside quenbirodal and inside tulmerax. quenbirodal is empty
  // once, inside tulmerax, and tulmerax is never included empty.
  EXPECT_EQ(occurrences("<include href=\"varnu.xml\">\n</include>\n"), 2);
  EXPECT_EQ(occurrences("<include href=\"quenbirodal.xml\">\n</include>\n"), 1);
  EXPECT_EQ(occurrences("<include href=\"tulmerax.xml\">\n</include>\n"), 0);
}

TEST(ServiceDescriptionStructure, CommentsByPlace) {
  // Two file comments open the zarvo, quenbirodal and tulmerax descriptions;
  // the varnu description carries none.
  auto leadingComments = [](const XMLElement& types) {
    int n = 0;
    // Counts only the comments before the first non-comment child.
    for (const XMLNode* c = types.FirstChild(); c && c->ToComment(); c = c->NextSibling()) ++n;
    return n;
  };
  const XMLElement* quenbirodalTypes = includeOf(root(), "quenbirodal.xml")->FirstChildElement("types");
  const XMLElement* tulmeraxTypes = includeOf(root(), "tulmerax.xml")->FirstChildElement("types");
  const XMLElement* varnuTypes = includeOf(root(), "varnu.xml")->FirstChildElement("types");
  EXPECT_EQ(leadingComments(root()), 2);
  EXPECT_EQ(leadingComments(*quenbirodalTypes), 2);
  EXPECT_EQ(leadingComments(*tulmeraxTypes), 2);
  EXPECT_EQ(countComments(*varnuTypes), 0);

  // These counts cover each package's whole subtree, members and methods included.
  EXPECT_EQ(countComments(*findPackage("zarvo")), 37);
  EXPECT_EQ(countComments(*findPackage("quenbirodal")), 53);
  EXPECT_EQ(countComments(*findPackage("tulmerax")), 53);
}

// ------------------------------------------------------------------ content

std::string memberSignature(const XMLElement& m) {
  // A compact form. A key member gives "source:string!", and
  // "lgs_position:nonBasic=::quenbirodal::AltAz(6)" shows the type name and dimensions. Arguments
  // have no key attribute, so they never get "!".
  std::string s = attr(m, "name") + ":" + attr(m, "type");
  if (m.Attribute("nonBasicTypeName")) s += "=" + attr(m, "nonBasicTypeName");
  s += attr(m, "arrayDimensions");
  if (attr(m, "key") == "true") s += "!";
  return s;
}

// One line per element of the package: enumerations, structures and
// exceptions with their content, then the interface and one line per method.
std::vector<std::string> packageSignature(const XMLElement& package) {
  // Method lines list their arguments joined by ",", as in "method
  // GetLogLevel(logger:string):nonBasic=LogInfo(1) throws ExceptionErr". Enum lines list only
  // enumerator names.
  std::vector<std::string> out;
  for (const XMLElement* e : childElements(package)) {
    const std::string tag = e->Name();
    if (tag == "interface") {
      out.push_back("interface " + attr(*e, "name"));
      for (const XMLElement* m : childElements(*e)) {
        std::string s = "method " + attr(*m, "name") + "(";
        const auto args = childElements(*m);
        for (std::size_t i = 0; i < args.size(); ++i) s += (i ? "," : "") + memberSignature(*args[i]);
        s += "):" + attr(*m, "returnType");
        if (m->Attribute("nonBasicReturnTypeName")) s += "=" + attr(*m, "nonBasicReturnTypeName");
        s += attr(*m, "arrayDimensions") + " throws " + attr(*m, "throws");
        out.push_back(s);
      }
      continue;
    }
    std::string s = tag + " " + attr(*e, "name") + "{";
    const auto items = childElements(*e);
    for (std::size_t i = 0; i < items.size(); ++i) {
      s += (i ? "," : "") + (tag == "enum" ? attr(*items[i], "name") : memberSignature(*items[i]));
    }
    out.push_back(s + "}");
  }
  return out;
}

// Keyed by package name. Each vector lists that package's elements in document order; adjacent
// literals join into one line.
const std::map<std::string, std::vector<std::string>>& expectedPackages() {
  static const std::map<std::string, std::vector<std::string>> packages = {
      {"varnu",
       {"exception ExceptionErr{desc:string,code:int32_t}",
        "struct LogInfo{level:string,logger:string}",
        "struct State{source:string!,state:string}",
        "struct Status{source:string!,status:string}",
        "interface StdCmds",
        "method Stop():string throws ExceptionErr",
        "method Init():string throws ExceptionErr",
        "method Reset():string throws ExceptionErr",
        "method Enable():string throws ExceptionErr",
        "method Disable():string throws ExceptionErr",
        "method GetState():string throws ExceptionErr",
        "method GetStatus():string throws ExceptionErr",
        "method GetVersion():string throws ExceptionErr",
        "method Exit():string throws ExceptionErr",
        "method SetLogLevel(info:nonBasic=LogInfo):string throws ExceptionErr",
        "method GetLogLevel(logger:string):nonBasic=LogInfo(1) throws ExceptionErr"}},
      {"quenbirodal",
       {"struct AltAz{alt:double,az:double}",
        "struct RaDec{ra:double,dec:double}",
        "struct SiteData{air_temperature:double,air_temperature_lapse_rate:double,relative_humidity:double,"
        "ambient_pressure:double,wind_speed:double,wind_direction:double,seeing:double}",
        "struct MoonData{ra:double,dec:double,alt:double,az:double,intensity:double,target_distance:double}",
        "struct GuideStarData{ra:double,dec:double,proper_motion_ra:double,proper_motion_dec:double,epoch:string,"
        "parallax:double,radvel:double,rshift:double,magnitude:double,band:string}",
        "struct TargetData{ra:double,dec:double,proper_motion_ra:double,proper_motion_dec:double,epoch:string,"
        "parallax:double,radvel:double,rshift:double,velocity_offset_ra:double,velocity_offset_dec:double,"
        "wavelength:double,object_name:string,time_ephem_utc:double}"}},
      {"tulmerax",
       {"enum PresetCommandMode{FULL_PRESET,FAST_PRESET}",
        "enum ControlMode{CASCADE,SEQUENTIAL}",
        "enum RousMode{ENABLE,DISABLE}",
        "enum OffsetFieldStabilitizationMode{FIELD_STABILIZATION_CLOSED,FIELD_STABILIZATION_OPEN}",
        "struct SiteInfo{id:string,elevation:double,latitude:double,longitude:double}",
        "struct HuxInfo{tel_operator:string,sw_version:string}",
        "struct CurrentTime{time_tai:double,time_dut1:double}",
        "struct ReadyForHandover{state:boolean}",
        "struct CommandSource{source:string}",
        "struct TrackingData{ra_at_xy_from_guide_stars:double,dec_at_xy_from_guide_stars:double,north_angle:double,"
        "pupil_angle:double,elevation_direction_angle:double,parallactic_angle:double}",
        "struct TrackingDataExtended{remaining_tracking_time_value:uint16_t,platescale:double}",
        "struct PresetData{target_data:nonBasic=::quenbirodal::TargetData,"
        "guide_stars:nonBasic=::quenbirodal::GuideStarData(20)}",
        "struct PresetArgs{command:nonBasic=PresetCommandMode,preset_data:nonBasic=PresetData}",
        "struct VelocityOffset{ra:double,dec:double}",
        "struct OffsetSkyArgs{ra:double,dec:double,field_stabilization:nonBasic=OffsetFieldStabilitizationMode,"
        "guide_star_param:string}",
        "struct OffsetFocalPlaneArgs{x:double,y:double,field_stabilization:nonBasic=OffsetFieldStabilitizationMode,"
        "guide_star_param:string}",
        "interface Commands",
        "method Preset(preset_args:nonBasic=PresetArgs):string throws ::varnu::ExceptionErr",
        "method UpdateTarget(preset_args:string):string throws ::varnu::ExceptionErr",
        "method RequestControl(control_mode:nonBasic=ControlMode):string throws ::varnu::ExceptionErr",
        "method ReleaseControl():string throws ::varnu::ExceptionErr",
        "method GetConfig():string throws ::varnu::ExceptionErr",
        "method SetObservingWavelength(wavelength:double):string throws ::varnu::ExceptionErr",
        "method SetVelocityOffset(offset:nonBasic=VelocityOffset):string throws ::varnu::ExceptionErr",
        "method SkyOffset(offset_args:nonBasic=OffsetSkyArgs):string throws ::varnu::ExceptionErr",
        "method OffsetSetFocalPlane(offset_args:nonBasic=OffsetFocalPlaneArgs):string throws ::varnu::ExceptionErr",
        "method SetReferenceFocus(offset:double):string throws ::varnu::ExceptionErr",
        "method SetReferenceAberration(aberration_offset:double[4]):string throws ::varnu::ExceptionErr",
        "method RousConfig(mode:nonBasic=RousMode):string throws ::varnu::ExceptionErr",
        "method RousExecute():string throws ::varnu::ExceptionErr"}},
      {"zarvo",
       {"enum LgsPresetWithLpcMode{BLIND_PRESET,PRESET_WITH_LPC}",
        "enum LgsTrackingMode{NONE,PUPIL,SKY}",
        "enum LgsJlmParkPos{CENTER,HOMEPOS}",
        "enum LgsOperationalMode{STANDALONE,INSTRUMENT_1,INSTRUMENT_2}",
        "enum LgsOperationalState{IDLE,READY,PROPAGATE}",
        "struct LgsPositions{lgs_position:nonBasic=::quenbirodal::AltAz(6),apply_new_position:boolean(6),"
        "preset_with_lpc:nonBasic=LgsPresetWithLpcMode}",
        "struct EnablePositionStreamArgs{unit:int32_t,enabled:boolean}",
        "struct SetActiveArgs{unit:int32_t,active:boolean}",
        "struct SetJlmIgnoreArgs{unit:int32_t,ignore:boolean}",
        "struct SetJlmParkPosArgs{unit:int32_t,park_pos:nonBasic=LgsJlmParkPos}",
        "struct SetOffsetPosArgs{unit:int32_t,offset:nonBasic=::quenbirodal::AltAz}",
        "struct SetLaserDetuningArgs{unit:int32_t,detuned:boolean}",
        "struct SetFocusOffsetArgs{unit:int32_t,offset:double}",
        "struct SetOpsStateArgs{unit:int32_t,operational_state:nonBasic=LgsOperationalState}",
        "exception LgsException{desc:string,code:int32_t}",
        "interface Commands",
        "method SetAsterism(new_positions:nonBasic=LgsPositions):string throws ::varnu::ExceptionErr",
        "method SetTrackingMode(tracking_mode:nonBasic=LgsTrackingMode):string throws ::varnu::ExceptionErr",
        "method SetOpsMode(operational_state:nonBasic=LgsOperationalMode):string throws ::varnu::ExceptionErr",
        "method EnablePositionStream(enable_position_stream:nonBasic=EnablePositionStreamArgs):string throws "
        "::varnu::ExceptionErr",
        "method SetActive(set_active:nonBasic=SetActiveArgs):string throws ::varnu::ExceptionErr",
        "method SetJlmIgnore(jlm_ignore:nonBasic=SetJlmIgnoreArgs):string throws ::varnu::ExceptionErr",
        "method SetJlmParkPos(park_pos:nonBasic=SetJlmParkPosArgs):string throws ::varnu::ExceptionErr",
        "method SetJlmOffsetPos(offset:nonBasic=SetOffsetPosArgs):string throws LgsException",
        "method SetFsmOffsetPos(offset:nonBasic=SetOffsetPosArgs):string throws LgsException",
        "method SetLaserDetuning(detuning:nonBasic=SetLaserDetuningArgs):string throws ::varnu::ExceptionErr",
        "method SetFocusOffset(focus_offset:nonBasic=SetFocusOffsetArgs):string throws ::varnu::ExceptionErr",
        "method SetOpsState(ops_state:nonBasic=SetOpsStateArgs):string throws ::varnu::ExceptionErr"}},
  };
  return packages;
}

class PackageContentTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PackageContentTest, ElementsInDocumentOrder) {
  const XMLElement* package = findPackage(GetParam());
  ASSERT_NE(package, nullptr);
  const auto actual = packageSignature(*package);
  const auto& expected = expectedPackages().at(GetParam());
  // Sizes are asserted before indexing. Each differing line is then reported with its index.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << "element " << i;
}

INSTANTIATE_TEST_SUITE_P(Packages, PackageContentTest,
                         ::testing::Values("varnu", "quenbirodal", "tulmerax", "zarvo"),
                         [](const auto& info) { return info.param; });

TEST(ServiceDescriptionContent, QuenbirodalUnitCommentFollowsEveryMember) {
  // The comment after each member states its unit; it may be empty.
  const std::map<std::string, std::string> units = {
      {"AltAz.alt", "rad"},          {"SiteData.air_temperature_lapse_rate", ""},
      {"SiteData.relative_humidity", "%"}, {"GuideStarData.epoch", "Jyyyy.ffff"},
      {"GuideStarData.proper_motion_dec", "mas/year"}, {"TargetData.time_ephem_utc", "JD UTC"},
      {"TargetData.rshift", ""},      {"MoonData.intensity", "%"}};
  int members = 0;
  // The quenbirodal package holds only structs, so the outer loop sees structs and the inner loop
  // their members.
  for (const XMLElement* s : childElements(*findPackage("quenbirodal"))) {
    for (const XMLElement* m : childElements(*s)) {
      ++members;
      const XMLNode* next = m->NextSibling();
      // The node directly after each member must be a comment; the assert stops at the first
      // member without one.
      ASSERT_TRUE(next && next->ToComment()) << attr(*s, "name") << "." << attr(*m, "name");
      std::string unit = next->Value();
      // Trims spaces at both ends. An all-space comment becomes "", because erase(0, npos) clears
      // it and then npos + 1 is 0.
      unit.erase(0, unit.find_first_not_of(' '));
      unit.erase(unit.find_last_not_of(' ') + 1);
      const auto it = units.find(attr(*s, "name") + "." + attr(*m, "name"));
      // Units are checked only for the listed members; every other member just needs a comment.
      if (it != units.end()) {
        EXPECT_EQ(unit, it->second) << it->first;
      }
    }
  }
  // 2 + 2 + 7 + 6 + 10 + 13 members across the six structs.
  EXPECT_EQ(members, 40);
}

TEST(ServiceDescriptionContent, EnumeratorPositionsAreTheNativeValues) {
  // Each enumerator's position in the document must equal its C++ value, so SKY at position 2
  // requires zarvo::SKY to equal 2.
  const std::map<std::string, std::map<std::string, unsigned int>> native = {
      {"LgsPresetWithLpcMode", {{"BLIND_PRESET", zarvo::BLIND_PRESET}, {"PRESET_WITH_LPC", zarvo::PRESET_WITH_LPC}}},
      {"LgsTrackingMode", {{"NONE", zarvo::NONE}, {"PUPIL", zarvo::PUPIL}, {"SKY", zarvo::SKY}}},
      {"LgsJlmParkPos", {{"CENTER", zarvo::CENTER}, {"HOMEPOS", zarvo::HOMEPOS}}},
      {"LgsOperationalMode",
       {{"STANDALONE", zarvo::STANDALONE}, {"INSTRUMENT_1", zarvo::INSTRUMENT_1}, {"INSTRUMENT_2", zarvo::INSTRUMENT_2}}},
      {"LgsOperationalState", {{"IDLE", zarvo::IDLE}, {"READY", zarvo::READY}, {"PROPAGATE", zarvo::PROPAGATE}}},
  };
  std::size_t enums = 0;
  for (const XMLElement* e : childElements(*findPackage("zarvo"))) {
    if (std::string(e->Name()) != "enum") continue;
    ++enums;
    // at() throws for an enum name not listed here, which fails the test.
    const auto& values = native.at(attr(*e, "name"));
    const auto enumerators = childElements(*e);
    ASSERT_EQ(enumerators.size(), values.size()) << attr(*e, "name");
    for (unsigned int position = 0; position < enumerators.size(); ++position) {
      EXPECT_EQ(values.at(attr(*enumerators[position], "name")), position);
    }
  }
  // All five listed enums must appear in the package.
  EXPECT_EQ(enums, native.size());
}

}  // namespace
