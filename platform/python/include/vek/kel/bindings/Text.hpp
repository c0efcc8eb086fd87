#pragma once
// Texts and property maps given from Python: str only.
//
// pybind11's own string conversion also takes bytes and bytearray as text,
// so a property map {b"ps.queue_depth": b"7"} would reach the middleware as
// if it had been given as str. Every property-map argument is a PropertyMap
// instead: a dict whose keys and values are all str; anything else, bytes
// included, is an argument mismatch (TypeError) and nothing is called.
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "vek/kel/Kel.hpp"

namespace vek::kel::bindings {

// The UTF-8 text of a Python str; false for any other object and for a str
// that has no UTF-8 form (lone surrogates).
inline bool loadText(PyObject* object, std::string& text) {
  if (object == nullptr || !PyUnicode_Check(object)) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  text.assign(data, static_cast<std::size_t>(size));
  return true;
}

// A property map given as a dict of str to str.
struct PropertyMap {
  vek::kel::Properties value;
};

}  // namespace vek::kel::bindings

namespace pybind11::detail {

template <>
struct type_caster<vek::kel::bindings::PropertyMap> {
  PYBIND11_TYPE_CASTER(vek::kel::bindings::PropertyMap, const_name("dict[str, str]"));

  bool load(handle src, bool /*convert*/) {
    if (!src || !PyDict_Check(src.ptr())) return false;
    vek::kel::Properties properties;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t position = 0;
    // Converting a str runs no Python code, so the dict cannot change meanwhile.
    while (PyDict_Next(src.ptr(), &position, &key, &item)) {
      std::string name;
      std::string text;
      if (!vek::kel::bindings::loadText(key, name) || !vek::kel::bindings::loadText(item, text)) return false;
      properties.emplace(std::move(name), std::move(text));
    }
    value.value = std::move(properties);
    return true;
  }
};

}  // namespace pybind11::detail
