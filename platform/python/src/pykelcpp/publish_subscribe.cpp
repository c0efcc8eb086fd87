/*
 * Registers the publish/subscribe types with Python: the QoS setting and its list, the instance
 * state and event enums, Subscription and a read-only shared array of booleans. The QoS list is
 * bound globally so that other modules convert the same type. Subscription is collectable because
 * a subscription may own a Python callable. SharedVectorBool is built from any iterable of real
 * bools and supports length, indexing, iteration and equality.
 */
#include "vek/kel/bindings/opaque.hpp"

#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl_bind.h>

#include "bindings.hpp"
#include "collectable.hpp"
#include "vek/kel/bindings/CallGuards.hpp"
#include "vek/kel/ps/InstanceState.hpp"
#include "vek/kel/ps/Subscription.hpp"
#include "vek/kel/ps/qos.hpp"
#include "vek/kel/shared_vector.hpp"

namespace py = pybind11;

namespace vek::kel::python {
namespace {

using SharedVectorBool = vek::kel::shared_vector<const bool>;

// Accepts only bool objects: [True, 1] raises TypeError at the second item, since 1 is an int and
// not a bool. An empty iterable gives an empty array.
SharedVectorBool sharedVectorFrom(const py::iterable& items) {
  std::vector<bool> values;
  for (py::handle item : items) {
    if (!PyBool_Check(item.ptr())) {
      throw py::type_error("SharedVectorBool takes bools, not " + std::string(Py_TYPE(item.ptr())->tp_name));
    }
    // Comparing identity with Py_True is enough, since bool has just two instances.
    values.push_back(item.ptr() == Py_True);
  }
  return SharedVectorBool(values.begin(), values.end());
}

void bindSharedVectorBool(py::module_& m) {
  auto cls = py::class_<SharedVectorBool>(m, "SharedVectorBool",
                                          "Shared array of booleans (vek::kel::shared_vector<const bool>)");
  cls
      .def(py::init<>())
      .def(py::init(&sharedVectorFrom))
      .def("__len__", &SharedVectorBool::size)
      .def("__getitem__",
           [](const SharedVectorBool& v, py::ssize_t index) {
             // Python-style indices: with three items, -1 becomes 2, while -4 becomes -1 and fails
             // the range check with IndexError.
             const auto size = static_cast<py::ssize_t>(v.size());
             if (index < 0) index += size;
             if (index < 0 || index >= size) throw py::index_error("SharedVectorBool index out of range");
             return v[static_cast<size_t>(index)];
           })
      .def(
          "__iter__", [](const SharedVectorBool& v) { return py::make_iterator(v.begin(), v.end()); },
          py::keep_alive<0, 1>())
      .def(
          "__eq__", [](const SharedVectorBool& a, const SharedVectorBool& b) { return a == b; }, py::is_operator());
  // cls() builds an empty instance through the default constructor to hand to iterateOnce.
  vek::kel::bindings::iterateOnce(cls());
}

}  // namespace

void bindPublishSubscribe(py::module_& m) {
  py::class_<ps::qos::QoS, std::shared_ptr<ps::qos::QoS>>(m, "PsQoS", "A publish/subscribe QoS setting")
      .def(py::init<>());
  // Registered globally (bind_vector would make it module-local, since the
  // element type shared_ptr<QoS> itself is not a registered class).
  auto list = py::bind_vector<ps::qos::QoSList>(m, "PsQosList", py::module_local(false));
  // list() likewise builds an empty PsQosList.
  vek::kel::bindings::iterateOnce(list());

  py::enum_<ps::InstanceState>(m, "InstanceState")
      .value("ALIVE", ps::InstanceState::ALIVE)
      .value("NOT_ALIVE", ps::InstanceState::NOT_ALIVE)
      .value("ANY", ps::InstanceState::ANY);
  py::enum_<ps::InstanceEvent>(m, "InstanceEvent")
      .value("CREATED", ps::InstanceEvent::CREATED)
      .value("DATA_AVAILABLE", ps::InstanceEvent::DATA_AVAILABLE)
      .value("DISPOSED", ps::InstanceEvent::DISPOSED)
      .value("UNREGISTERED", ps::InstanceEvent::UNREGISTERED);

  // Dropping the Python object ends the subscription (the middleware's rule).
  // A subscription made by a binding may own its Python callable: collectable.
  py::class_<ps::Subscription>(m, "Subscription", collectable<ps::Subscription>())
      .def("cancel", &ps::Subscription::cancel, "Stop further deliveries")
      .def("isActive", &ps::Subscription::isActive, "Whether deliveries continue");

  bindSharedVectorBool(m);
}

}  // namespace vek::kel::python
