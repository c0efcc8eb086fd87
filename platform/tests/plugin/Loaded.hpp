#pragma once
// The one type of the package "kelplugin", known to the middleware only once
// it has loaded libkel-inproc-kelplugin.so by itself.
#include <memory>
#include <string>

#include "vek/kel/ps/DataEntity.hpp"

namespace kelplugin {

class Loaded : public vek::kel::ps::DataEntity<Loaded> {
 public:
  virtual std::unique_ptr<Loaded> clone() const = 0;
  virtual bool keyEquals(const Loaded& other) const = 0;
  virtual std::string getText() const = 0;
};

}  // namespace kelplugin
