#pragma once
// Argument conversions shared by every structure binding: timeouts, endpoint
// texts, property maps, sequences of shared entities and sets of enumeration
// values. Each one
// refuses None and foreign objects at conversion time, so that no native call
// ever sees an empty pointer or a guessed value.
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kelbind/shared_cast.hpp"
#include "vek/kel/bindings/Text.hpp"
#include "vek/kel/bindings/Timeout.hpp"

namespace kelbind __attribute__((visibility("hidden"))) {

// A timeout given from Python: a datetime.timedelta or a float of seconds,
// as whole milliseconds truncated toward zero, by the conversion that
// pykelcpp uses too (timeoutOf in vek/kel/bindings/Timeout.hpp). An int is
// not a timeout.
struct Timeout {
  std::chrono::milliseconds value{0};
};

// An endpoint address given as a Python str (bytes and other objects refused).
struct Text {
  std::string value;
};

// Properties given as a dict of str to str (bytes keys or values refused), the
// conversion that pykelcpp's property arguments use too.
using PropertyMap = vek::kel::bindings::PropertyMap;

// The items of a Python sequence (not str or bytes), each an object of the
// class bound for E, as shared pointers to the items' own native objects.
template <class E>
struct SharedSequence {
  std::vector<std::shared_ptr<E>> value;
};

// Shared pointers given to Python as a list of the objects of the class bound
// for E (None for an empty pointer), as pybind11 gives a vector of them.
template <class E>
struct SharedList {
  std::vector<std::shared_ptr<E>> value;
};

// The elements of a Python set or frozenset, each an object of the class
// bound for the enumeration E.
template <class E>
struct EnumSet {
  std::set<E> value;
};

}  // namespace kelbind

namespace pybind11::detail {

template <>
struct type_caster<kelbind::Timeout> {
  PYBIND11_TYPE_CASTER(kelbind::Timeout, const_name("Union[datetime.timedelta, float]"));

  bool load(handle src, bool /*convert*/) { return src && vek::kel::bindings::timeoutOf(src.ptr(), value.value); }
};

template <>
struct type_caster<kelbind::Text> {
  PYBIND11_TYPE_CASTER(kelbind::Text, const_name("str"));

  bool load(handle src, bool /*convert*/) { return vek::kel::bindings::loadText(src.ptr(), value.value); }

};

template <class E>
struct type_caster<kelbind::SharedSequence<E>> {
  using ItemCaster = make_caster<std::shared_ptr<E>>;
  PYBIND11_TYPE_CASTER(kelbind::SharedSequence<E>, const_name("Sequence[") + ItemCaster::name + const_name("]"));

  bool load(handle src, bool convert) {
    if (!src || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) || !PySequence_Check(src.ptr())) {
      return false;
    }
    const Py_ssize_t size = PySequence_Size(src.ptr());
    if (size < 0) throw error_already_set();
    std::vector<std::shared_ptr<E>> items;
    items.reserve(static_cast<std::size_t>(size));
    // One caster for all items: each load sets its value and holder anew, and
    // the class of E is looked up once rather than once per item.
    ItemCaster caster;
    for (Py_ssize_t i = 0; i < size; ++i) {
      object item = reinterpret_steal<object>(PySequence_GetItem(src.ptr(), i));
      if (!item) throw error_already_set();
      // The holder caster would take None as an empty pointer: refuse it here.
      if (item.is_none()) return false;
      if (!caster.load(item, convert)) return false;
      items.push_back(std::move(static_cast<std::shared_ptr<E>&>(caster)));
    }
    value.value = std::move(items);
    return true;
  }

};

template <class E>
struct type_caster<kelbind::SharedList<E>> {
  using ItemCaster = make_caster<std::shared_ptr<E>>;
  PYBIND11_TYPE_CASTER(kelbind::SharedList<E>, const_name("list[") + ItemCaster::name + const_name("]"));

  // One SharedCast for the list: the class lookups are made once rather than
  // for every item.
  static handle cast(const kelbind::SharedList<E>& src, return_value_policy, handle) {
    list out(src.value.size());
    kelbind::SharedCast<E> convert;
    Py_ssize_t index = 0;
    for (const std::shared_ptr<E>& item : src.value) {
      object converted = convert(item);
      if (!converted) return handle();
      PyList_SET_ITEM(out.ptr(), index++, converted.release().ptr());
    }
    return out.release();
  }
};

template <class E>
struct type_caster<kelbind::EnumSet<E>> {
  using ItemCaster = make_caster<E>;
  PYBIND11_TYPE_CASTER(kelbind::EnumSet<E>, const_name("Set[") + ItemCaster::name + const_name("]"));

  bool load(handle src, bool convert) {
    if (!src || !PyAnySet_Check(src.ptr())) return false;
    std::set<E> items;
    for (handle item : reinterpret_borrow<anyset>(src)) {
      // The generic caster would take None as a null value: refuse it here.
      if (item.is_none()) return false;
      ItemCaster caster;
      if (!caster.load(item, convert)) return false;
      items.insert(cast_op<const E&>(caster));
    }
    value.value = std::move(items);
    return true;
  }

};

}  // namespace pybind11::detail
