#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vek/kel/KelException.hpp"
#include "zarvo/Export.hpp"

namespace zarvo {

// Thrown by SetJlmOffsetPos and SetFsmOffsetPos. All copies of one exception
// share one description and code.
class ZARVO_API LgsException : public vek::kel::KelException {
 public:
  struct Attributes {
    std::string desc;
    int32_t code;
  };

  LgsException(const std::string& desc, int32_t code)
      : vek::kel::KelException(""), attributes_(std::make_shared<Attributes>()) {
    attributes_->desc = desc;
    attributes_->code = code;
  }

  ~LgsException() override = default;
  const char* what() const noexcept override { return "::zarvo::LgsException"; }
  virtual std::string getDesc() const { return attributes_->desc; }
  virtual int32_t getCode() const { return attributes_->code; }

 private:
  std::shared_ptr<Attributes> attributes_;
};

}  // namespace zarvo
