// Addresses, the factory, the type registry, the probe and data access.
#include "network/uri.hpp"
#include "plugin/Loaded.hpp"
#include "support.hpp"
#include "vek/kel/KelException.hpp"
#include "vek/kel/Probe.hpp"

using namespace std::chrono_literals;
using keltest::Sample;
using vek::kel::DroFactory;
using vek::kel::KelException;
using vek::kel::Properties;

// Expected parts of one absolute URI text. An empty host or path means uri must report an empty
// string for that part.
struct UriCase {
  std::string text;
  std::string scheme;
  std::string host;
  std::string path;
};

// Test names show the text, not the struct's bytes (which hold addresses).
void PrintTo(const UriCase& param, std::ostream* os) { *os << param.text; }

class UriParts : public ::testing::TestWithParam<UriCase> {};

// The round trip through string() must give the text back unchanged, and each part is compared as
// a std::string.
TEST_P(UriParts, SplitsAbsoluteUris) {
  const auto& param = GetParam();
  const network::uri uri(param.text);
  EXPECT_EQ(uri.string(), param.text);
  EXPECT_EQ(uri.scheme(), param.scheme);
  EXPECT_EQ(uri.host(), param.host);
  EXPECT_EQ(uri.path(), param.path);
}

INSTANTIATE_TEST_SUITE_P(Uri, UriParts,
                         ::testing::Values(UriCase{"inproc://lgs/positions", "inproc", "lgs", "/positions"},
                                           UriCase{"inproc://host", "inproc", "host", ""},
                                           UriCase{"probe://h:42/a/b?q=1#f", "probe", "h", "/a/b"},
                                           UriCase{"inproc://[::1]/svc", "inproc", "[::1]", "/svc"},
                                           UriCase{"inproc://[v7.x]:5/a", "inproc", "[v7.x]", "/a"},
                                           UriCase{"urn:zarvo:x", "urn", "", "zarvo:x"}));

// Texts whose host is empty or absent, short and long: uriparser gives an
// empty host a range outside the text, which must never be read as text.
std::vector<std::string> hostlessAddresses() {
  std::vector<std::string> texts{"inproc://", "inproc:///", "inproc:///x", "probe:///", "probe://",
                                 "inproc://:80/x", "inproc://u@/x", "inproc:///?q#f", "inproc:x", "inproc:"};
  // n takes the values 0, 3, ..., 48, which is 17 lengths. Each length adds one inproc text and
  // one probe text, so with the ten fixed texts the list holds 44 addresses.
  for (std::size_t n = 0; n <= 48; n += 3) {
    texts.push_back("inproc:///" + std::string(n, 'a'));
    texts.push_back("probe:///" + std::string(n, 'b') + "?q=" + std::string(n, 'c'));
  }
  return texts;
}

std::vector<UriCase> hostlessCases() {
  std::vector<UriCase> cases{{"inproc://", "inproc", "", ""},
                             {"inproc:///", "inproc", "", "/"},
                             {"inproc:///x", "inproc", "", "/x"},
                             {"probe:///", "probe", "", "/"},
                             {"inproc://:80/x", "inproc", "", "/x"},
                             {"inproc://u@/x", "inproc", "", "/x"},
                             {"inproc:///?q#f", "inproc", "", "/"},
                             {"inproc:x", "inproc", "", "x"},
                             {"inproc:", "inproc", "", ""}};
  for (std::size_t n = 0; n <= 48; n += 3) {
    cases.push_back({"inproc:///" + std::string(n, 'a'), "inproc", "", "/" + std::string(n, 'a')});
    cases.push_back({"probe:///" + std::string(n, 'b') + "?q=" + std::string(n, 'c'), "probe", "", "/" + std::string(n, 'b')});
  }
  return cases;
}

// Runs the same UriParts test again, under the EmptyHost prefix, over the hostless table.
INSTANTIATE_TEST_SUITE_P(EmptyHost, UriParts, ::testing::ValuesIn(hostlessCases()));

class HostlessAddress : public ::testing::TestWithParam<std::string> {};

// Every use of such an address is refused with a KelException that names it.
TEST_P(HostlessAddress, IsRefusedWithKelExceptionNamingIt) {
  const std::string& text = GetParam();
  auto& factory = DroFactory::getInstance();
  // Runs one use of the address. If the use returns normally, a failure is recorded. If it throws
  // KelException, the message must quote the address in single quotes, for example 'inproc:x'. Any
  // other exception leaves the lambda and fails the test.
  const auto expectRefused = [&text](const char* use, const auto& call) {
    try {
      call();
      ADD_FAILURE() << use << " accepted " << text;
    } catch (const KelException& error) {
      EXPECT_NE(std::string(error.what()).find("'" + text + "'"), std::string::npos) << use << ": " << error.what();
    }
  };
  // The factory's three entry points and the three keltest helpers, which reach the factory
  // through kel(endpoint), are each checked, so a refusal in one path cannot hide an unchecked
  // host in another.
  expectRefused("getKel", [&] { factory.getKel(text); });
  expectRefused("createServer", [&] { factory.createServer(text, {}, {}); });
  expectRefused("getDataAccess", [&] { factory.getDataAccess(text, {}, {}); });
  expectRefused("publisher", [&] { keltest::publisher(text); });
  expectRefused("subscriber", [&] { keltest::subscriber(text); });
  expectRefused("client", [&] { keltest::client(text); });
}

INSTANTIATE_TEST_SUITE_P(Factory, HostlessAddress, ::testing::ValuesIn(hostlessAddresses()));

class InvalidUri : public ::testing::TestWithParam<const char*> {};

// Each text must throw uri_syntax_error, must also be catchable as std::invalid_argument, and must
// come out of the factory as a KelException.
TEST_P(InvalidUri, IsRefusedByUriAndByTheFactory) {
  EXPECT_THROW(network::uri{GetParam()}, network::uri_syntax_error);
  EXPECT_THROW(network::uri{GetParam()}, std::invalid_argument);
  EXPECT_THROW(DroFactory::getInstance().getKel(GetParam()), KelException);
}

// None of these has a usable scheme: the text is empty, lacks a colon, is only a path, has a blank
// inside the scheme, or has an empty scheme before "://".
INSTANTIATE_TEST_SUITE_P(Uri, InvalidUri, ::testing::Values("", "no scheme", "/relative/path", "in proc://x", "://x"));

TEST(Factory, OneSharedKelPerScheme) {
  auto& factory = DroFactory::getInstance();
  EXPECT_EQ(&factory, &DroFactory::getInstance());
  auto a = factory.getKel("inproc://a/x");
  EXPECT_EQ(a, factory.getKel("inproc://b"));
  EXPECT_EQ(a, factory.getKel("INPROC://c"));
  auto p = factory.getKel("probe://a");
  EXPECT_NE(a, p);
  EXPECT_EQ(a->getScheme(), "inproc");
  EXPECT_EQ(p->getScheme(), "probe");
  EXPECT_EQ(dynamic_cast<vek::kel::ProbeControl*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<vek::kel::ProbeControl*>(p.get()), nullptr);
}

TEST(Factory, UnknownSchemeIsAKelExceptionNamingIt) {
  try {
    // The message must contain the unknown scheme, "dds". createServer refuses it as well.
    DroFactory::getInstance().getKel("dds://x/y");
    FAIL() << "no exception";
  } catch (const KelException& error) {
    EXPECT_NE(std::string(error.what()).find("dds"), std::string::npos) << error.what();
  }
  EXPECT_THROW(DroFactory::getInstance().createServer("dds://x", {}, {}), KelException);
}

TEST(Factory, DefaultPropertiesDocumentTheTunables) {
  // Reads the defaults of the shared inproc Kel. The values are compared as strings, and at()
  // throws if a key is absent, which fails the test.
  auto k = keltest::kel();
  const auto defaults = k->getDefaultProperties();
  EXPECT_EQ(defaults.at("ps.queue_depth"), "1024");
  EXPECT_EQ(defaults.at("rr.workers"), "4");
  EXPECT_EQ(defaults.at("rr.timeout_ms"), "10000");
  auto probe = keltest::kel("probe://x");
  // setDefaultProperties replaces the whole map instead of merging into it. The probe Kel is
  // shared with later tests in the process, so the inproc defaults are set back at the end.
  probe->setDefaultProperties({{"a", "1"}});
  EXPECT_EQ(probe->getDefaultProperties(), (Properties{{"a", "1"}}));
  probe->setDefaultProperties(defaults);
}

enum class Creation { Subscriber, Server, Client };

// One row of the count table: the key and its raw value, the creation that parses the key, whether
// the value must be accepted, and shown, the value as the refusal message must quote it.
struct CountProperty {
  const char* key;
  std::string value;
  Creation creation;  // the one that reads the property
  bool accepted;
  // Defaults to value. Rows that contain control characters give the escaped form: "2\n" must be
  // quoted as 2\x0a, and the embedded NUL as 1\x00.
  std::string shown = value;  // as a refusal quotes it
};

void PrintTo(const CountProperty& param, std::ostream* os) {
  // Indexed by the Creation value, so this array must follow the enum's order: subscriber 0,
  // server 1, client 2.
  static const char* const kinds[] = {"subscriber", "server", "client"};
  *os << kinds[static_cast<int>(param.creation)] << " " << param.key << "='" << param.shown << "'"
      << (param.accepted ? " accepted" : " refused");
}

class CountProperties : public ::testing::TestWithParam<CountProperty> {};

// Each key is set on the kind of endpoint that reads it. The server is closed at once. The
// subscriber and the client are destroyed at the end of their statements.
void create(Creation creation, const Properties& properties) {
  switch (creation) {
    case Creation::Subscriber:
      keltest::subscriber("inproc://count/props", properties);
      break;
    case Creation::Server:
      keltest::server("inproc://count-props", properties)->close();
      break;
    case Creation::Client:
      keltest::client("inproc://count-props/x", properties);
      break;
  }
}

// Every count is read by one rule: decimal digits only, within the key's
// range; a refusal names the key, the value and the rule.
TEST_P(CountProperties, AreReadByOneRule) {
  const auto& param = GetParam();
  // Only the key under test is given, so a refusal can come only from that key.
  const Properties properties{{param.key, param.value}};
  if (param.accepted) {
    EXPECT_NO_THROW(create(param.creation, properties));
    return;
  }
  try {
    create(param.creation, properties);
    ADD_FAILURE() << "accepted";
  } catch (const KelException& error) {
    const std::string text = error.what();
    // The message must contain the key, the shown value and the rule text. The range after "from "
    // differs by key and is not checked.
    EXPECT_NE(text.find(std::string("property ") + param.key + ": '" + param.shown + "' is not a count from "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(decimal digits only: no sign, blank or other character)"), std::string::npos) << text;
  }
}

const Creation kSub = Creation::Subscriber, kServer = Creation::Server, kClient = Creation::Client;

// ps.queue_depth accepts 1 and 18446744073709551615, the largest unsigned 64-bit value, and
// leading zeros as in "0010" give 10. It refuses 0 and 18446744073709551616. rr.workers refuses 0,
// 257 and 100000. rr.timeout_ms accepts 0 and 9223372036854775807, the largest signed 64-bit
// value, and refuses one more. Signs (including "-0"), blanks, tabs, newlines, hex, exponents, a
// decimal point and a trailing NUL are each refused for the keys whose rows carry them.
INSTANTIATE_TEST_SUITE_P(
    Factory, CountProperties,
    ::testing::Values(
        CountProperty{"ps.queue_depth", "0", kSub, false}, CountProperty{"ps.queue_depth", "x", kSub, false},
        CountProperty{"ps.queue_depth", "-3", kSub, false}, CountProperty{"ps.queue_depth", " -1", kSub, false},
        CountProperty{"ps.queue_depth", "+1", kSub, false}, CountProperty{"ps.queue_depth", " 1", kSub, false},
        CountProperty{"ps.queue_depth", "1 ", kSub, false}, CountProperty{"ps.queue_depth", "", kSub, false},
        CountProperty{"ps.queue_depth", "0x10", kSub, false}, CountProperty{"ps.queue_depth", "1e3", kSub, false},
        CountProperty{"ps.queue_depth", "18446744073709551616", kSub, false},
        CountProperty{"ps.queue_depth", std::string("1\0", 2), kSub, false, "1\\x00"},
        CountProperty{"ps.queue_depth", "1", kSub, true}, CountProperty{"ps.queue_depth", "0010", kSub, true},
        CountProperty{"ps.queue_depth", "18446744073709551615", kSub, true},
        CountProperty{"rr.workers", "0", kServer, false}, CountProperty{"rr.workers", "100000", kServer, false},
        CountProperty{"rr.workers", "257", kServer, false}, CountProperty{"rr.workers", " 2", kServer, false},
        CountProperty{"rr.workers", "2\n", kServer, false, "2\\x0a"}, CountProperty{"rr.workers", "+2", kServer, false},
        CountProperty{"rr.workers", "1", kServer, true}, CountProperty{"rr.workers", "2", kServer, true},
        CountProperty{"rr.timeout_ms", "1.5", kClient, false}, CountProperty{"rr.timeout_ms", " -0", kClient, false},
        CountProperty{"rr.timeout_ms", " -1", kClient, false}, CountProperty{"rr.timeout_ms", "-0", kClient, false},
        CountProperty{"rr.timeout_ms", "\t5", kClient, false, "\\x095"},
        CountProperty{"rr.timeout_ms", "9223372036854775808", kClient, false},
        CountProperty{"rr.timeout_ms", "0", kClient, true}, CountProperty{"rr.timeout_ms", "30", kClient, true},
        CountProperty{"rr.timeout_ms", "9223372036854775807", kClient, true}));

// Three kinds of unknown pair: an unknown name in the registered package, an unknown package, and
// a package name that contains a path part. Each message must quote package/name, for example
// "../escape/x".
TEST(Registry, UnknownPairIsAKelExceptionNamingThePair) {
  auto k = keltest::kel();
  struct Case {
    const char* package;
    const char* name;
  };
  for (auto c : {Case{"keltest", "keltest_Nothing"}, Case{"nosuchpackage", "nosuchpackage_X"},
                 Case{"../escape", "x"}}) {
    try {
      k->createDataEntityByName<Sample>(c.package, c.name);
      ADD_FAILURE() << "no exception for " << c.package;
    } catch (const KelException& error) {
      EXPECT_NE(std::string(error.what()).find(std::string(c.package) + "/" + c.name), std::string::npos)
          << error.what();
    }
  }
}

TEST(Registry, TypeMismatchIsAKelException) {
  auto k = keltest::kel();
  EXPECT_THROW(k->createDataEntityByName<keltest::Other>("keltest", "keltest_Sample"), KelException);
  EXPECT_THROW(k->createPublisherEntity<keltest::Other>("keltest", "keltest_Sample", "inproc://t/x", {}, {}),
               KelException);
  EXPECT_THROW(k->createClientEntity<keltest::EchoClient>("keltest", "keltest_Echo", "inproc://t/x", {}, {}),
               KelException)
      << "a service interface is no client type";
  EXPECT_THROW(k->createClientEntity<keltest::EchoClient>("keltest", "keltest_EchoClient", "inproc://t", {}, {}),
               KelException)
      << "a client address names a service";
  EXPECT_THROW(k->createSubscriberEntity<Sample>("keltest", "keltest_Sample", "probe://t/x", {}, {}), KelException)
      << "an endpoint of another transport";
}

// The test binary registers no kelplugin types, so the registry must load the plug-in library when
// the package is first requested, and LoadedImpl answers getText. Once the package is loaded, an
// unregistered name in it still fails.
TEST(Registry, UnknownPackageIsLoadedFromTheMiddlewaresFolder) {
  auto k = keltest::kel();
  std::unique_ptr<kelplugin::Loaded> loaded(k->createDataEntityByName<kelplugin::Loaded>("kelplugin", "kelplugin_Loaded"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->getText(), "from the plug-in");
  EXPECT_THROW(k->createDataEntityByName<kelplugin::Loaded>("kelplugin", "kelplugin_Missing"), KelException);
}

// The probe records each create call in order, with the package, type name, endpoint and
// properties that were passed to it.
TEST(Probe, RecordsCreationsOldestFirst) {
  auto k = keltest::kel("probe://rec");
  auto& probe = dynamic_cast<vek::kel::ProbeControl&>(*k);
  // The probe Kel is shared per scheme, so clearCalls first drops anything that earlier tests
  // recorded on it.
  probe.clearCalls();
  const Properties props{{"k", "v"}};
  std::unique_ptr<vek::kel::ps::Publisher<Sample>> pub(
      k->createPublisherEntity<Sample>("keltest", "keltest_Sample", "probe://rec/a", {}, props));
  std::unique_ptr<vek::kel::ps::Subscriber<Sample>> sub(
      k->createSubscriberEntity<Sample>("keltest", "keltest_Sample", "probe://rec/a", {}, props));
  std::unique_ptr<vek::kel::ps::MrvSubscriber<Sample>> mrv(
      k->createMrvSubscriberEntity<Sample>("keltest", "keltest_Sample", "probe://rec/a", {}, props));
  std::unique_ptr<Sample> entity(k->createDataEntityByName<Sample>("keltest", "keltest_Sample"));
  std::unique_ptr<keltest::EchoClient> cli(
      k->createClientEntity<keltest::EchoClient>("keltest", "keltest_EchoClient", "probe://rec/svc", {}, props));
  // The data access comes from the factory, not from k. Its createEntity is still recorded on the
  // same probe because the scheme is the same.
  auto da = DroFactory::getInstance().getDataAccess("probe://rec/store", {}, props);
  std::unique_ptr<Sample> daEntity(da->createEntity<Sample>("keltest", "keltest_Sample"));

  // A data access records its properties merged over the Kel's defaults, so the expected map is
  // the defaults plus k=v. A data entity made by name records no endpoint and no properties.
  Properties daProps = k->getDefaultProperties();
  daProps["k"] = "v";
  const std::vector<vek::kel::ProbeCall> expected{
      {"createPublisherEntity", "keltest", "keltest_Sample", "probe://rec/a", props},
      {"createSubscriberEntity", "keltest", "keltest_Sample", "probe://rec/a", props},
      {"createMrvSubscriberEntity", "keltest", "keltest_Sample", "probe://rec/a", props},
      {"createDataEntityByName", "keltest", "keltest_Sample", "", {}},
      {"createClientEntity", "keltest", "keltest_EchoClient", "probe://rec/svc", props},
      {"createEntity", "keltest", "keltest_Sample", "probe://rec/store", daProps},
  };
  const auto calls = probe.calls();
  // ASSERT stops the test before the loop can index past the end of expected when the counts
  // differ.
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].operation, expected[i].operation);
    EXPECT_EQ(calls[i].package, expected[i].package);
    EXPECT_EQ(calls[i].registry, expected[i].registry);
    EXPECT_EQ(calls[i].endpoint, expected[i].endpoint);
    EXPECT_EQ(calls[i].properties, expected[i].properties) << calls[i].operation;
  }
  // getDataAccess itself added no entry: after the six creations, clearing leaves an empty list.
  probe.clearCalls();
  EXPECT_TRUE(probe.calls().empty());

  // It behaves like inproc.
  pub->publish(*pub->createDataEntity(), 1000ms);
  EXPECT_EQ(sub->read(0).size(), 1u);
}

// With returnNull set, creations return nullptr instead of an entity. With a failure text set,
// they throw a KelException whose message is exactly that text.
TEST(Probe, ReturnNullAndFailureAreRecordedToo) {
  auto k = keltest::kel("probe://ctl");
  auto& probe = dynamic_cast<vek::kel::ProbeControl&>(*k);
  probe.clearCalls();
  probe.setReturnNull(true);
  EXPECT_EQ(k->createDataEntityByName<Sample>("keltest", "keltest_Sample"), nullptr);
  EXPECT_EQ((k->createSubscriberEntity<Sample>("keltest", "keltest_Sample", "probe://ctl/a", {}, {})), nullptr);
  auto da = DroFactory::getInstance().getDataAccess("probe://ctl/store", {}, {});
  EXPECT_EQ(da->createEntity<Sample>("keltest", "keltest_Sample"), nullptr);
  probe.setFailure(std::string("probe says no"));
  try {
    k->createDataEntityByName<Sample>("keltest", "keltest_Sample");
    ADD_FAILURE() << "no exception";
  } catch (const KelException& error) {
    EXPECT_STREQ(error.what(), "probe says no");
  }
  // Both switches are reset so that the shared probe Kel behaves normally in later tests.
  probe.setFailure(std::nullopt);
  probe.setReturnNull(false);
  std::unique_ptr<Sample> entity(k->createDataEntityByName<Sample>("keltest", "keltest_Sample"));
  EXPECT_TRUE(entity);
  // The count of 5 is the three null creations, the failed call and the final successful one, so
  // null and failed creations are recorded like the rest.
  EXPECT_EQ(probe.calls().size(), 5u);
}

// Two data accesses on one address share the stored value for a type, while another address keeps
// its own.
TEST(DataAccess, StoreKeepsTheLastValuePerTypeAndAddress) {
  auto& factory = DroFactory::getInstance();
  auto writer = factory.getDataAccess("inproc://store/a", {}, {});
  auto reader = factory.getDataAccess("inproc://store/a", {}, {});
  auto elsewhere = factory.getDataAccess("inproc://store/b", {}, {});
  std::unique_ptr<Sample> entity(reader->createEntity<Sample>("keltest", "keltest_Sample"));
  // -1 marks the entity and true marks info, so a read that finds nothing can be shown to leave
  // the entity alone and to clear valid.
  entity->setValue(-1);
  vek::kel::rr::da::SampleInfo info;
  info.valid = true;
  reader->readEntity(*entity, info);
  EXPECT_FALSE(info.valid);
  EXPECT_EQ(entity->getValue(), -1) << "untouched when nothing was written";

  auto k = keltest::kel();
  // Two writes with key 0, the values 1 and then 2. The reader gets only the last value, sequence
  // is 2 after these two writes, and the source timestamp is set.
  for (int v : {1, 2}) writer->writeEntity(*keltest::makeSample(*k, 0, v));
  reader->readEntity(*entity, info);
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(entity->getValue(), 2);
  EXPECT_EQ(info.sequence, 2u);
  EXPECT_GT(info.sourceTimestamp, 0.0);

  // store/b never received a write, so the read there reports invalid.
  elsewhere->readEntity(*entity, info);
  EXPECT_FALSE(info.valid);
}
