#pragma once
#include <string>
#include <typeinfo>

#include "vek/kel/Export.hpp"
#include "vek/kel/KelException.hpp"
#include "vek/kel/ps/DataEntity.hpp"

namespace vek::kel::rr::da {

// What a read reports besides the value.
struct KEL_API SampleInfo {
  bool valid = false;       // a value had been written
  double sourceTimestamp = 0.0;
  unsigned long long sequence = 0;  // writes of this value so far
};

class KEL_API DataAccess {
 public:
  virtual ~DataAccess() = default;

  // Owning pointer to a new entity of the type named by the registry pair, or null.
  template <class T>
  T* createEntity(const std::string& packageName, const std::string& registryName) {
    ps::DataEntityBase* base = createEntityByName(typeid(T), packageName, registryName);
    if (base == nullptr) return nullptr;
    T* entity = dynamic_cast<T*>(base);
    if (entity == nullptr) {
      delete base;
      throw KelException("registry pair " + packageName + "/" + registryName + " does not name this type");
    }
    return entity;
  }

  // Fills the entity with the last value written for its type, and the info.
  virtual void readEntity(ps::DataEntityBase& entity, SampleInfo& info) = 0;
  virtual void writeEntity(const ps::DataEntityBase& entity) = 0;

 protected:
  virtual ps::DataEntityBase* createEntityByName(const std::type_info& type, const std::string& packageName,
                                                 const std::string& registryName) = 0;
};

// The synchronous data-access client.
class KEL_API DataAccessSync : public virtual DataAccess {};

}  // namespace vek::kel::rr::da
