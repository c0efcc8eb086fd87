#pragma once
#include <map>
#include <memory>
#include <string>
#include <typeinfo>

#include "vek/kel/Export.hpp"
#include "vek/kel/KelException.hpp"
#include "vek/kel/ps/DataEntity.hpp"
#include "vek/kel/ps/Publisher.hpp"
#include "vek/kel/ps/Subscriber.hpp"
#include "vek/kel/ps/qos.hpp"
#include "vek/kel/rr/qos.hpp"

namespace vek::kel {

using Properties = std::map<std::string, std::string>;

// A middleware instance: one transport, chosen by the scheme of the addresses
// it serves. Creation operations return owning pointers, or null when the
// transport gives nothing; they find the transport's implementation of a type
// by its registry pair and throw KelException for an unknown pair.
class KEL_API Kel {
 public:
  virtual ~Kel() = default;

  virtual std::string getScheme() const = 0;
  virtual Properties getDefaultProperties() const = 0;
  virtual void setDefaultProperties(const Properties& properties) = 0;

  template <class T>
  ps::Publisher<T>* createPublisherEntity(const std::string& packageName, const std::string& registryName,
                                          const std::string& endpoint, const ps::qos::QoSList& qos,
                                          const Properties& properties) {
    return static_cast<ps::Publisher<T>*>(
        createEndpoint(EndpointKind::Publisher, typeid(T), packageName, registryName, endpoint, qos, properties));
  }

  template <class T>
  ps::Subscriber<T>* createSubscriberEntity(const std::string& packageName, const std::string& registryName,
                                            const std::string& endpoint, const ps::qos::QoSList& qos,
                                            const Properties& properties) {
    return static_cast<ps::Subscriber<T>*>(
        createEndpoint(EndpointKind::Subscriber, typeid(T), packageName, registryName, endpoint, qos, properties));
  }

  template <class T>
  ps::MrvSubscriber<T>* createMrvSubscriberEntity(const std::string& packageName, const std::string& registryName,
                                                  const std::string& endpoint, const ps::qos::QoSList& qos,
                                                  const Properties& properties) {
    return static_cast<ps::MrvSubscriber<T>*>(createEndpoint(EndpointKind::MrvSubscriber, typeid(T), packageName,
                                                             registryName, endpoint, qos, properties));
  }

  template <class T>
  T* createDataEntityByName(const std::string& packageName, const std::string& registryName) {
    ps::DataEntityBase* base = createEntity(typeid(T), packageName, registryName);
    if (base == nullptr) return nullptr;
    T* entity = dynamic_cast<T*>(base);
    if (entity == nullptr) {
      delete base;
      throw KelException("registry pair " + packageName + "/" + registryName + " does not name this type");
    }
    return entity;
  }

  // T is a client interface of a package (for example zarvo::CommandsSync).
  template <class T>
  T* createClientEntity(const std::string& packageName, const std::string& registryName,
                        const std::string& endpoint, const rr::qos::QoSList& qos, const Properties& properties) {
    return static_cast<T*>(createClient(typeid(T), packageName, registryName, endpoint, qos, properties));
  }

 protected:
  enum class EndpointKind { Publisher, Subscriber, MrvSubscriber };

  // Each returns a pointer to exactly the requested interface instantiated for
  // `type` (ps::Publisher<T>*, ps::Subscriber<T>*, ps::MrvSubscriber<T>*, or the
  // client interface T*) converted to void*, after checking that the registry
  // pair names `type`.
  virtual void* createEndpoint(EndpointKind kind, const std::type_info& type, const std::string& packageName,
                               const std::string& registryName, const std::string& endpoint,
                               const ps::qos::QoSList& qos, const Properties& properties) = 0;
  virtual ps::DataEntityBase* createEntity(const std::type_info& type, const std::string& packageName,
                                           const std::string& registryName) = 0;
  virtual void* createClient(const std::type_info& type, const std::string& packageName,
                             const std::string& registryName, const std::string& endpoint,
                             const rr::qos::QoSList& qos, const Properties& properties) = 0;
};

}  // namespace vek::kel
