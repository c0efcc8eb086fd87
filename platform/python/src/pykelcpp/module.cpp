// pykelcpp: the Python face of the kel middleware. Every type is registered in
// pybind11's process-wide registry, so the modules of the interface packages
// convert the same objects.
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

#include "vek/kel/bindings/ModuleInit.hpp"

#include "PythonThreads.hpp"
#include "bindings.hpp"

KEL_PYTHON_MODULE(pykelcpp, m) {
  using namespace vek::kel::python;
  bindExceptions(m);
  bindPublishSubscribe(m);
  bindRequestReply(m);
  bindFutures(m);
  bindCore(m);
  // After the bindings: a failed registration leaves no hooks behind.
  installRuntimeHooks();
}
