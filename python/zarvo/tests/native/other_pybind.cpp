// Another program's pybind11 module beside ours, built the plainest way: a
// class that copies and pickles through pybind11's own support.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

struct Point {
  double x;
  double y;
};

}  // namespace

PYBIND11_MODULE(_other_pybind, m) {
  py::class_<Point>(m, "Point")
      .def(py::init<double, double>())
      .def_readwrite("x", &Point::x)
      .def_readwrite("y", &Point::y)
      .def(py::pickle([](const Point& p) { return py::make_tuple(p.x, p.y); },
                      [](const py::tuple& t) { return Point{t[0].cast<double>(), t[1].cast<double>()}; }));
}
