#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "vek/kel/bindings/KelPythonExceptionObject.hpp"

namespace zarvo {

// Bridge between the native zarvo::LgsException and a Python exception type.
// The object part is the reference to the Python type it stands for.
class LgsExceptionExc : public vek::kel::bindings::KelPythonExceptionObject, public pybind11::object {
 public:
  LgsExceptionExc();
  LgsExceptionExc(const LgsExceptionExc&) = delete;
  LgsExceptionExc& operator=(const LgsExceptionExc&) = delete;
  ~LgsExceptionExc() override;

  // Throws zarvo::LgsException(desc, code).
  void throw_cpp_exception() override;

  // Attaches _cpp_exception_factory, getDesc, getCode, _new_instance and
  // __del__, bound to this object, to this object's Python type. Unless this
  // object is owned, getDesc and getCode read through an instance report
  // that instance's own description and code.
  void AttachMethods();

  // Builds a bridge object from the arguments of a raised exception (a list,
  // or anything the sequence protocol turns into one). Bad arguments are
  // reported on standard error, never raised.
  static std::unique_ptr<vek::kel::bindings::KelPythonExceptionObject> cpp_exception_factory(pybind11::object args);

  void setType(pybind11::object type) { static_cast<pybind11::object&>(*this) = std::move(type); }
  // Forgets the type without releasing it, for when the interpreter is gone.
  void abandonType() noexcept { static_cast<void>(static_cast<pybind11::object&>(*this).release()); }

  bool owned = false;
  std::string name;
  std::string desc;
  int32_t code = 0;

 private:
  // The attached functions reach this object only through the link, which
  // this object's destructor clears: a function that outlives the object
  // finds it gone instead of using freed memory.
  struct Link {
    LgsExceptionExc* target;
  };
  static LgsExceptionExc& live(const std::shared_ptr<Link>& link);
  pybind11::object newInstance() const;

  std::shared_ptr<Link> link_;
};

// Once per process: creates the Python exception type `name` in `scope`,
// derived from `base`, with the process-wide bridge object behind it. Later
// calls after a success do nothing; a failed call can be repeated.
void createLgsException(pybind11::module_ scope, const char* name, pybind11::handle base);

// Translator for the binding layer: a native zarvo::LgsException becomes the
// Python LgsException, which keeps its description and code, and they become
// the process-wide bridge object's; anything else is rethrown for the next
// translator.
void translateLgsException(std::exception_ptr exception);

}  // namespace zarvo
