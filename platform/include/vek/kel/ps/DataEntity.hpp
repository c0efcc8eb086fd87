#pragma once
#include <memory>

#include "vek/kel/Export.hpp"

namespace vek::kel::ps {

// Root of every data entity; lets the middleware handle entities of any type.
class KEL_API DataEntityBase {
 public:
  virtual ~DataEntityBase() = default;
};

// Base of the abstract entity interface T of an interface package. The member
// operations (clone, keyEquals, cloneKey, hasKey, accessors) are declared by T.
template <class T>
class DataEntity : public virtual DataEntityBase {
 public:
  using EntityType = T;
};

// Anything that makes new entities of T for the caller.
template <class T>
class DataEntityFactory {
 public:
  virtual std::shared_ptr<T> createDataEntity() = 0;
  virtual ~DataEntityFactory() = default;
};

}  // namespace vek::kel::ps
