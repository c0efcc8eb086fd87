/*
 * Declares a middleware exception that carries a description and an integer code; what() always
 * returns the fixed class name, so handlers read the details through getDesc and getCode.
 */
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vek/kel/KelException.hpp"

namespace varnu {

// Standard failure of a command of the control software's interface packages.
class ExceptionErr : public vek::kel::KelException {
 public:
  struct Attributes {
    std::string desc;
    int32_t code{};
  };

  ExceptionErr(const std::string& desc, int32_t code)
      : vek::kel::KelException(""), attributes_(std::make_shared<Attributes>()) {
    attributes_->desc = desc;
    attributes_->code = code;
  }
  ~ExceptionErr() override = default;
  const char* what() const noexcept override { return "::varnu::ExceptionErr"; }
  virtual std::string getDesc() const { return attributes_->desc; }
  virtual int32_t getCode() const { return attributes_->code; }

 private:
  // Copies of the exception share this one Attributes object rather than each holding its own.
  std::shared_ptr<Attributes> attributes_;
};

}  // namespace varnu
