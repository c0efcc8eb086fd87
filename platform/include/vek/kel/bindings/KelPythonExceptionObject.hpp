/*
 * Declares an abstract bridge whose throw_cpp_exception raises a native exception, and a move-only
 * handle that owns one bridge through a unique_ptr, so each bridge has a single owner.
 */
#pragma once
#include <memory>
#include <utility>

#include "vek/kel/Export.hpp"
#include "vek/kel/KelException.hpp"

namespace vek::kel::bindings {

// Bridge from a Python exception back to the native exception it stands for.
class KEL_API KelPythonExceptionObject {
 public:
  virtual void throw_cpp_exception() = 0;
  virtual ~KelPythonExceptionObject() = default;
};

// Move-only owning handle to a bridge object.
class KelPythonExceptionObjectPtr {
 public:
  KelPythonExceptionObjectPtr() = default;
  explicit KelPythonExceptionObjectPtr(std::unique_ptr<KelPythonExceptionObject> object)
      : object_(std::move(object)) {}
  KelPythonExceptionObjectPtr(KelPythonExceptionObjectPtr&&) noexcept = default;
  KelPythonExceptionObjectPtr& operator=(KelPythonExceptionObjectPtr&&) noexcept = default;
  KelPythonExceptionObjectPtr(const KelPythonExceptionObjectPtr&) = delete;
  KelPythonExceptionObjectPtr& operator=(const KelPythonExceptionObjectPtr&) = delete;

  KelPythonExceptionObject* get() const noexcept { return object_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(object_); }
  // Moves the bridge out, leaving the handle empty, so operator bool then reports false.
  std::unique_ptr<KelPythonExceptionObject> release() noexcept { return std::move(object_); }

  void throw_cpp_exception() const {
    // An empty handle, whether default-built, moved from or released, throws KelException here
    // instead of dereferencing null.
    if (!object_) throw KelException("empty exception bridge");
    object_->throw_cpp_exception();
  }

 private:
  std::unique_ptr<KelPythonExceptionObject> object_;
};

}  // namespace vek::kel::bindings
