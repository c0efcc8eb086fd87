// A host program's own use of log4cplus, for the tests: it configures the
// library from a properties text and logs through it, as the control
// software's programs do. Plain pybind11, no middleware.
#include <sstream>
#include <string>

#include <log4cplus/configurator.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <pybind11/pybind11.h>

PYBIND11_MODULE(_host_logging, m) {
  m.def("configure", [](const std::string& properties) {
    std::istringstream text(properties);
    log4cplus::PropertyConfigurator(text).configure();
  });
  m.def(
      "log",
      [](const std::string& logger, const std::string& line) {
        LOG4CPLUS_INFO(log4cplus::Logger::getInstance(logger), line);
      },
      pybind11::call_guard<pybind11::gil_scoped_release>());
}
