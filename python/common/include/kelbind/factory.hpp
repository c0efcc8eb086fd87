#pragma once
// The endpoint factories: find the middleware instance for an address, merge
// the caller's properties over its defaults and ask it for the endpoint by
// the type's registry pair. Plain native code, no Python involved.
#include <memory>
#include <string>

#include "vek/kel/DroFactory.hpp"
#include "vek/kel/Kel.hpp"
#include "vek/kel/KelException.hpp"
#include "vek/kel/KelTypeTraits.hpp"
#include "vek/kel/ps/Publisher.hpp"
#include "vek/kel/ps/Subscriber.hpp"
#include "vek/kel/ps/qos.hpp"

namespace kelbind __attribute__((visibility("hidden"))) {

using Properties = vek::kel::Properties;

// The registry pair of T, read from the interface library at every call.
template <class T, bool B = true>
std::string packageName() {
  const char* text = vek::kel::KelTypeTraits<T, B>::libraryName;
  if (text == nullptr) throw vek::kel::KelException("type has no registry package name");
  return text;
}

template <class T, bool B = true>
std::string registryName() {
  const char* text = vek::kel::KelTypeTraits<T, B>::name;
  if (text == nullptr) throw vek::kel::KelException("type has no registry name");
  return text;
}

// The instance's defaults with the caller's entries written over them: the
// caller's value wins, defaults it does not name stay, nothing is removed.
inline Properties mergeProperties(const vek::kel::Kel& kel, const Properties& caller) {
  Properties merged = kel.getDefaultProperties();
  for (const auto& [key, value] : caller) merged[key] = value;
  return merged;
}

// The middleware instance for an address; never empty.
inline std::shared_ptr<vek::kel::Kel> kelFor(vek::kel::DroFactory& factory, const std::string& endpoint) {
  std::shared_ptr<vek::kel::Kel> kel = factory.getKel(endpoint);
  if (!kel) throw vek::kel::KelException("no middleware instance for address " + endpoint);
  return kel;
}

template <class T>
std::unique_ptr<vek::kel::ps::Subscriber<T>> getSubscriber(vek::kel::DroFactory& factory, const std::string& endpoint,
                                                           const vek::kel::ps::qos::QoSList& qos,
                                                           const Properties& properties) {
  const std::shared_ptr<vek::kel::Kel> kel = kelFor(factory, endpoint);
  const Properties merged = mergeProperties(*kel, properties);
  return std::unique_ptr<vek::kel::ps::Subscriber<T>>(
      kel->template createSubscriberEntity<T>(packageName<T>(), registryName<T>(), endpoint, qos, merged));
}

template <class T>
std::unique_ptr<vek::kel::ps::Publisher<T>> getPublisher(vek::kel::DroFactory& factory, const std::string& endpoint,
                                                         const vek::kel::ps::qos::QoSList& qos,
                                                         const Properties& properties) {
  const std::shared_ptr<vek::kel::Kel> kel = kelFor(factory, endpoint);
  const Properties merged = mergeProperties(*kel, properties);
  return std::unique_ptr<vek::kel::ps::Publisher<T>>(
      kel->template createPublisherEntity<T>(packageName<T>(), registryName<T>(), endpoint, qos, merged));
}

template <class T>
std::unique_ptr<vek::kel::ps::MrvSubscriber<T>> getMrvSubscriber(vek::kel::DroFactory& factory,
                                                                 const std::string& endpoint,
                                                                 const vek::kel::ps::qos::QoSList& qos,
                                                                 const Properties& properties) {
  const std::shared_ptr<vek::kel::Kel> kel = kelFor(factory, endpoint);
  const Properties merged = mergeProperties(*kel, properties);
  return std::unique_ptr<vek::kel::ps::MrvSubscriber<T>>(
      kel->template createMrvSubscriberEntity<T>(packageName<T>(), registryName<T>(), endpoint, qos, merged));
}

}  // namespace kelbind
