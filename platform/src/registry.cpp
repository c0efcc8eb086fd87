// The type registry: registry pair -> data type, service interface or client
// type, filled by the implementation libraries of the packages.
#include <dlfcn.h>

#include "internal.hpp"

namespace vek::kel {
namespace impl {
namespace {

// The folder that libkel itself was loaded from.
std::string ownFolder() {
  Dl_info info{};
  // dladdr on this function's own address finds the shared object that holds it; if that fails or
  // names no file, the current directory "." is used instead.
  if (dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path(info.dli_fname);
  // Example: "/opt/lib/libkel.so" gives "/opt/lib", while a bare "libkel.so" has no slash and
  // gives ".".
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Accepts only non-empty names made of ASCII letters, digits, '_' and '-', so a package name
// cannot put '/' or '.' into the library path that load builds.
bool plainName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Registry& Registry::instance() {
  // Never destroyed: implementation libraries register from static
  // initialisers and their records are used until the process ends.
  static Registry* registry = new Registry();
  return *registry;
}

void Registry::addData(const std::string& package, const std::string& name, transport::detail::DataTypeEntry entry) {
  // All four parts must be set; an incomplete entry throws before anything is stored, so data_
  // holds only complete records.
  if (!entry.ops || !entry.makePublisher || !entry.makeSubscriber || !entry.makeMrvSubscriber) {
    throw KelException("incomplete data type registration for " + package + "/" + name);
  }
  // The record is built before the lock is taken, so mutex_ covers only the map insert.
  auto record = std::make_shared<const DataRecord>(DataRecord{std::move(entry)});
  std::lock_guard<std::mutex> lock(mutex_);
  data_.emplace(Key(package, name), std::move(record));  // the first registration stays
}

void Registry::addService(const std::string& package, const std::string& name, ServiceRecord record) {
  auto shared = std::make_shared<const ServiceRecord>(std::move(record));
  std::lock_guard<std::mutex> lock(mutex_);
  // As in addData, emplace leaves an existing record for the same pair in place and drops the new
  // one.
  services_.emplace(Key(package, name), std::move(shared));
}

void Registry::addClient(const std::string& package, const std::string& name, ClientRecord record) {
  auto shared = std::make_shared<const ClientRecord>(std::move(record));
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.emplace(Key(package, name), std::move(shared));
}

// Looks the pair up under mutex_. On a miss it loads the package's library and looks again. If the
// pair is still missing, it throws a message naming the kind, the pair and any load error.
template <class R>
std::shared_ptr<const R> Registry::find(const std::map<Key, std::shared_ptr<const R>>& records,
                                        const std::string& package, const std::string& name, const char* kind) {
  const Key key(package, name);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records.find(key);
    if (it != records.end()) return it->second;
  }
  // Not under mutex_: the library registers its types from its initialisers.
  const std::string loadError = load(package);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records.find(key);
    if (it != records.end()) return it->second;
  }
  std::string message = std::string("unknown ") + kind + " registry pair " + package + "/" + name;
  // The error is empty when the library loaded (now or before) but did not register this pair, so
  // the message then carries no reason.
  if (!loadError.empty()) message += " (" + loadError + ")";
  throw KelException(message);
}

std::shared_ptr<const DataRecord> Registry::data(const std::string& package, const std::string& name) {
  return find(data_, package, name, "data type");
}

std::shared_ptr<const ServiceRecord> Registry::service(const std::string& package, const std::string& name) {
  return find(services_, package, name, "service interface");
}

std::shared_ptr<const ClientRecord> Registry::client(const std::string& package, const std::string& name) {
  return find(clients_, package, name, "client type");
}

// Scans every data record in key order under mutex_ and returns the ops of the first whose
// isInstance accepts the entity, or nullptr if none does.
std::shared_ptr<const DataTypeOps> Registry::opsOf(const ps::DataEntityBase& entity) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : data_) {
    if (entry.second->entry.ops->isInstance(entity)) return entry.second->entry.ops;
  }
  return nullptr;
}

std::string Registry::load(const std::string& package) {
  // loadMutex_ is separate from mutex_ because dlopen runs the library's initialisers, and those
  // call the add methods, which take mutex_.
  std::lock_guard<std::mutex> lock(loadMutex_);
  auto it = loaded_.find(package);
  // Each package is tried only once: the result (empty on success, else the error text) is cached
  // in loaded_, so a failed load is never retried.
  if (it != loaded_.end()) return it->second;
  std::string error;
  if (!plainName(package)) {
    error = "no implementation library for package name '" + package + "'";
  } else {
    // Example: package "nav" beside /opt/lib/libkel.so gives /opt/lib/libkel-inproc-nav.so.
    const std::string path = ownFolder() + "/libkel-inproc-" + package + ".so";
    // Never closed: its types and code stay in use.
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      const char* text = dlerror();
      error = "cannot load " + path + ": " + (text != nullptr ? text : "unknown error");
    }
  }
  loaded_.emplace(package, error);
  return error;
}

}  // namespace impl

namespace transport::detail {

// These entry points forward to the never-destroyed singleton, so they can run from static
// initialisers during dlopen.
void registerDataTypeEntry(const std::string& packageName, const std::string& registryName, DataTypeEntry entry) {
  impl::Registry::instance().addData(packageName, registryName, std::move(entry));
}

void registerServiceEntry(const std::string& packageName, const std::string& registryName, const std::type_info& type,
                          std::function<bool(const rr::RrEntity&)> implements) {
  impl::Registry::instance().addService(packageName, registryName, impl::ServiceRecord{&type, std::move(implements)});
}

void registerClientEntry(const std::string& packageName, const std::string& registryName, const std::type_info& type,
                         std::function<void*(std::shared_ptr<ClientChannel>)> make) {
  impl::Registry::instance().addClient(packageName, registryName, impl::ClientRecord{&type, std::move(make)});
}

}  // namespace transport::detail
}  // namespace vek::kel
