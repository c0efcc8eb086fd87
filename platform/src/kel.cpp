// The middleware instances (one per scheme), the probe, and the factory.
#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "internal.hpp"
#include "network/uri.hpp"
#include "vek/kel/DroFactory.hpp"

namespace vek::kel {
namespace impl {
namespace {

// Property keys read through countProperty; each KelImpl also seeds its default properties with
// them and the values below.
const char* const kQueueDepth = "ps.queue_depth";
const char* const kWorkers = "rr.workers";
const char* const kTimeout = "rr.timeout_ms";
constexpr std::size_t kDefaultQueueDepth = 1024;
constexpr std::size_t kDefaultWorkers = 4;
constexpr std::size_t kMaxWorkers = 256;
constexpr std::size_t kDefaultTimeoutMs = 10000;

// Demangles a type's name for error messages, falling back to the raw name when demangling fails;
// the demangler's buffer comes from malloc, hence free, which ignores null.
std::string typeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  std::free(demangled);
  return name;
}

void checkType(const std::type_info& registered, const std::type_info& requested, const std::string& package,
               const std::string& registry) {
  if (registered != requested) {
    throw KelException("registry pair " + package + "/" + registry + " names " + typeName(registered) + ", not " +
                       typeName(requested));
  }
}

// The length of the UTF-8 sequence that starts at text[at], or 0 when none
// does (a stray, overlong or surrogate sequence), as Python's decoder has it.
std::size_t utf8Length(const std::string& text, std::size_t at) {
  // Reading past the end yields 0, which no continuation range accepts, so a sequence cut off by
  // the end of the text counts as none.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned low = 0x80;
  unsigned high = 0xbf;
  // Only the byte after the lead has narrowed bounds: e0 9f 80 fails since 9f is below a0
  // (overlong), ed a0 80 fails since a0 is above 9f (a surrogate), and f4 90 fails as beyond
  // U+10FFFF.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    // Continuation bytes 80 to bf, the overlong leads c0 and c1, and f5 to ff start no sequence.
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

}  // namespace

// Quotes text for messages. Valid UTF-8 sequences are copied. Each control byte, each DEL and each
// byte that starts no valid sequence becomes a lowercase \xNN escape, one byte at a time. For
// example, "a\nb" gives 'a\x0ab', and ff 41 gives '\xffA'.
std::string quoted(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string result = "'";
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8Length(text, at);
    if (length == 0 || byte < 0x20 || byte == 0x7f) {
      result += {'\\', 'x', digits[byte >> 4], digits[byte & 0xf]};
      ++at;
    } else {
      result.append(text, at, length);
      at += length;
    }
  }
  return result + "'";
}

// Reads a count in [least, most]: an absent key gives fallback unchecked, while a present value
// must be non-empty decimal digits that from_chars converts without overflow, so "007" gives 7 but
// "+5", " 5", "" and a value past size_t all throw.
std::size_t countProperty(const Properties& properties, const std::string& key, std::size_t fallback,
                          std::size_t least, std::size_t most) {
  auto it = properties.find(key);
  if (it == properties.end()) return fallback;
  const std::string& text = it->second;
  std::size_t value = 0;
  const bool digitsOnly = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool read = digitsOnly && std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc();
  if (!read || value < least || value > most) {
    throw KelException("property " + key + ": " + quoted(text) + " is not a count from " + std::to_string(least) + " to " +
                       std::to_string(most) + " (decimal digits only: no sign, blank or other character)");
  }
  return value;
}

Address parseAddress(const std::string& text) {
  try {
    const network::uri uri(text);
    Address address;
    address.scheme = uri.scheme();
    for (auto& c : address.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    address.host = uri.host();
    address.path = uri.path();
    // Servers, services, topics and stores are all named below a host.
    if (address.host.empty()) {
      throw KelException("invalid address '" + text + "': no host (expected " + address.scheme +
                         "://<host>[/<name>])");
    }
    return address;
  } catch (const network::uri_syntax_error& error) {
    // Syntax errors from the parser surface as KelException, like the missing-host case.
    throw KelException("invalid address '" + text + "': " + error.what());
  }
}

// ---------------------------------------------------------------- KelImpl

KelImpl::KelImpl(std::string scheme)
    : scheme_(std::move(scheme)),
      defaults_{{kQueueDepth, std::to_string(kDefaultQueueDepth)},
                {kWorkers, std::to_string(kDefaultWorkers)},
                {kTimeout, std::to_string(kDefaultTimeoutMs)}} {}

Properties KelImpl::getDefaultProperties() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return defaults_;
}

// Replaces the whole map: a key left out of properties loses its default, and merged then no
// longer supplies it.
void KelImpl::setDefaultProperties(const Properties& properties) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaults_ = properties;
}

// Defaults first, then the caller's entries win per key: defaults rr.workers=4 with given
// rr.workers=8 yields 8; mutex_ is held only while the defaults are copied.
Properties KelImpl::merged(const Properties& properties) const {
  Properties result = getDefaultProperties();
  for (const auto& entry : properties) result[entry.first] = entry.second;
  return result;
}

// The base hook lets every creation proceed; returning false makes the create call return null,
// and ProbeKel overrides it.
bool KelImpl::beforeCreation(const char*, const std::string&, const std::string&, const std::string&,
                             const Properties&) {
  return true;
}

// Parses the endpoint and checks that its scheme is this instance's, so an inproc endpoint cannot
// be opened on the probe instance.
Address KelImpl::endpointAddress(const std::string& endpoint) const {
  Address address = parseAddress(endpoint);
  if (address.scheme != scheme_) {
    throw KelException("endpoint '" + endpoint + "' does not belong to the " + scheme_ + " transport");
  }
  return address;
}

// topics_ keeps weak pointers, so an expired entry is refilled with a fresh Topic under the same
// key; every join raises endpoints_ and must be matched by one leaveTopic.
std::shared_ptr<Topic> KelImpl::joinTopic(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& weak = topics_[key];
  auto topic = weak.lock();
  if (!topic) {
    topic = makeShared<Topic>(weak_from_this(), key);
    weak = topic;
  }
  ++topic->endpoints_;
  return topic;
}

void KelImpl::leaveTopic(Topic& topic) {
  std::shared_ptr<Topic> forgotten;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  // Extra leaves at zero are ignored. Only the leave that brings the count to zero erases, and
  // only if the map's entry is this topic or has expired, so a newer topic joined under the same
  // key is kept.
  if (topic.endpoints_ == 0 || --topic.endpoints_ != 0) return;
  auto it = topics_.find(topic.key());
  if (it == topics_.end()) return;
  forgotten = it->second.lock();
  if (forgotten == nullptr || forgotten.get() == &topic) topics_.erase(it);
}

void* KelImpl::createEndpoint(EndpointKind kind, const std::type_info& type, const std::string& packageName,
                              const std::string& registryName, const std::string& endpoint,
                              const ps::qos::QoSList& qos, const Properties& properties) {
  // The operation's name goes to beforeCreation, where ProbeKel records it.
  const char* operation = kind == EndpointKind::Publisher    ? "createPublisherEntity"
                          : kind == EndpointKind::Subscriber ? "createSubscriberEntity"
                                                             : "createMrvSubscriberEntity";
  if (!beforeCreation(operation, packageName, registryName, endpoint, properties)) return nullptr;
  auto record = Registry::instance().data(packageName, registryName);
  const auto& entry = record->entry;
  // Type and endpoint are checked before joining, so a mismatch leaves no topic behind;
  // endpointAddress is called here only for its checks.
  checkType(entry.ops->type(), type, packageName, registryName);
  endpointAddress(endpoint);
  std::size_t depth = 0;
  // Only subscribers read the queue depth, at least 1; publishers and most-recent-value
  // subscribers ignore it.
  if (kind == EndpointKind::Subscriber) {
    depth = countProperty(properties, kQueueDepth, kDefaultQueueDepth, 1, std::numeric_limits<std::size_t>::max());
  }
  // A topic is the endpoint text together with the type. The core made here
  // takes over the join; until it exists, a failure leaves the topic here.
  auto topic = joinTopic(endpoint + "\n" + packageName + "/" + registryName);
  // Undoes the join once if the core's factory throws, then rethrows.
  auto makeCore = [&topic](auto make) {
    try {
      return make();
    } catch (...) {
      topic->leave();
      throw;
    }
  };
  switch (kind) {
    case EndpointKind::Publisher: {
      // A failure destroys the core, which leaves the topic.
      auto core = makeCore([&] { return makePublisherCore(shared_from_this(), topic, entry.ops, endpoint); });
      return entry.makePublisher(std::move(core));
    }
    case EndpointKind::Subscriber: {
      auto core = makeCore([&] { return makeSubscriberCore(topic, entry.ops, depth); });
      try {
        // makeSubscriberCore attached the core to the topic, which holds a shared pointer to it.
        // So when wrapping fails, close is needed to detach the core and leave the topic;
        // releasing the pointer here would leave it attached.
        return entry.makeSubscriber(core);
      } catch (...) {
        core->close();
        throw;
      }
    }
    case EndpointKind::MrvSubscriber: {
      auto core = makeCore([&] { return makeMrvSubscriberCore(topic); });
      try {
        return entry.makeMrvSubscriber(core);
      } catch (...) {
        core->close();
        throw;
      }
    }
  }
  // Reached only for a kind outside the three handled above.
  throw KelException("unknown endpoint kind");
}

ps::DataEntityBase* KelImpl::createEntity(const std::type_info& type, const std::string& packageName,
                                          const std::string& registryName) {
  // A plain entity names no endpoint, so the hook sees an empty one and no properties.
  if (!beforeCreation("createDataEntityByName", packageName, registryName, "", Properties{})) return nullptr;
  auto record = Registry::instance().data(packageName, registryName);
  checkType(record->entry.ops->type(), type, packageName, registryName);
  return record->entry.ops->create();
}

void* KelImpl::createClient(const std::type_info& type, const std::string& packageName,
                            const std::string& registryName, const std::string& endpoint,
                            const rr::qos::QoSList& qos, const Properties& properties) {
  if (!beforeCreation("createClientEntity", packageName, registryName, endpoint, properties)) return nullptr;
  auto record = Registry::instance().client(packageName, registryName);
  checkType(*record->type, type, packageName, registryName);
  const Address address = endpointAddress(endpoint);
  // A client needs a service name: an empty path and a bare "/" both name none.
  if (address.path.empty() || address.path == "/") {
    throw KelException("client address '" + endpoint + "' names no service (expected " + scheme_ +
                       "://<host>/<service name>)");
  }
  // Any count of milliseconds a duration holds; waits saturate the longest.
  const auto timeoutMs = countProperty(properties, kTimeout, kDefaultTimeoutMs, 0,
                                      static_cast<std::size_t>(std::chrono::milliseconds::max().count()));
  // The upper bound given to countProperty keeps this conversion within the duration's range.
  const auto timeout = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(timeoutMs));
  auto channel = makeChannel(shared_from_this(), address, timeout);
  // The channel is closed when the client factory returns null or throws, so no channel stays open
  // without a client.
  try {
    void* client = record->make(channel);
    if (client == nullptr) channel->close();
    return client;
  } catch (...) {
    channel->close();
    throw;
  }
}

std::shared_ptr<rr::Server> KelImpl::createServer(const Address& address, const Properties& properties) {
  if (address.host.empty() || !(address.path.empty() || address.path == "/")) {
    throw KelException("server address '" + address.full() + "' must be " + scheme_ + "://<host>");
  }
  const auto workers = countProperty(properties, kWorkers, kDefaultWorkers, 1, kMaxWorkers);
  return makeServer(shared_from_this(), Address{address.scheme, address.host, ""}, workers);
}

std::shared_ptr<rr::da::DataAccessSync> KelImpl::createDataAccess(const Address& address,
                                                                  const Properties& properties) {
  // Address and properties pass through unchecked here.
  return makeDataAccess(shared_from_this(), address.full(), properties);
}

void KelImpl::storeValue(const std::string& address, const DataTypeOps& ops, const ps::DataEntityBase& entity) {
  // The clone and the timestamp are taken before locking; replaced, declared before the guard,
  // lets the old sample go after the unlock.
  Sample copy(ops.clone(entity));
  const double now = transport::nowSeconds();
  Sample replaced;
  std::lock_guard<std::mutex> lock(mutex_);
  // Values are keyed by address and ops object, so one address keeps a separate value per type;
  // each store raises sequence.
  auto& stored = store_[std::make_pair(address, &ops)];
  replaced = std::move(stored.value);
  stored.value = std::move(copy);
  stored.timestamp = now;
  ++stored.sequence;
}

std::optional<KelImpl::StoredValue> KelImpl::storedValue(const std::string& address, const DataTypeOps& ops) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = store_.find(std::make_pair(address, &ops));
  // nullopt when nothing was ever stored for this pair.
  if (it == store_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- ProbeKel

std::vector<ProbeCall> ProbeKel::calls() const {
  std::lock_guard<std::mutex> lock(probeMutex_);
  return calls_;
}

void ProbeKel::clearCalls() {
  std::lock_guard<std::mutex> lock(probeMutex_);
  calls_.clear();
}

void ProbeKel::setReturnNull(bool returnNull) {
  std::lock_guard<std::mutex> lock(probeMutex_);
  returnNull_ = returnNull;
}

void ProbeKel::setFailure(std::optional<std::string> failure) {
  std::lock_guard<std::mutex> lock(probeMutex_);
  failure_ = std::move(failure);
}

bool ProbeKel::beforeCreation(const char* operation, const std::string& package, const std::string& registry,
                              const std::string& endpoint, const Properties& properties) {
  // Each call is recorded first, so a failing or declined call still shows in calls(); a set
  // failure wins over returnNull.
  std::lock_guard<std::mutex> lock(probeMutex_);
  calls_.push_back(ProbeCall{operation, package, registry, endpoint, properties});
  if (failure_) throw KelException(*failure_);
  return !returnNull_;
}

namespace {

// The shared instance of a scheme; instances live until the process ends.
std::shared_ptr<KelImpl> kelFor(const std::string& scheme, const std::string& address) {
  // The map is never freed, so instances outlive static destruction. Each scheme's instance is
  // made on first use, and an unknown scheme throws without caching anything.
  static std::mutex mutex;
  static auto* instances = new std::map<std::string, std::shared_ptr<KelImpl>>();
  std::lock_guard<std::mutex> lock(mutex);
  auto it = instances->find(scheme);
  if (it != instances->end()) return it->second;
  std::shared_ptr<KelImpl> kel;
  if (scheme == "inproc") {
    kel = std::make_shared<KelImpl>("inproc");
  } else if (scheme == "probe") {
    kel = std::make_shared<ProbeKel>();
  } else {
    throw KelException("unknown scheme '" + scheme + "' in address '" + address + "' (known: inproc, probe)");
  }
  instances->emplace(scheme, kel);
  return kel;
}

}  // namespace
}  // namespace impl

// ---------------------------------------------------------------- DroFactory

DroFactory& DroFactory::getInstance() {
  // Allocated and never deleted, so the factory itself is never destroyed.
  static DroFactory* factory = new DroFactory();
  return *factory;
}

std::shared_ptr<Kel> DroFactory::getKel(const std::string& address) {
  // Even getKel needs a full address with a host; only its scheme picks the instance.
  return impl::kelFor(impl::parseAddress(address).scheme, address);
}

std::shared_ptr<rr::Server> DroFactory::createServer(const std::string& address, const rr::qos::QoSList& qos,
                                                     const Properties& properties) {
  const auto parsed = impl::parseAddress(address);
  auto kel = impl::kelFor(parsed.scheme, address);
  // Properties are merged with the instance's defaults before createServer checks them.
  return kel->createServer(parsed, kel->merged(properties));
}

std::shared_ptr<rr::da::DataAccessSync> DroFactory::getDataAccess(const std::string& address,
                                                                  const rr::qos::QoSList& qos,
                                                                  const Properties& properties) {
  const auto parsed = impl::parseAddress(address);
  auto kel = impl::kelFor(parsed.scheme, address);
  return kel->createDataAccess(parsed, kel->merged(properties));
}

}  // namespace vek::kel
