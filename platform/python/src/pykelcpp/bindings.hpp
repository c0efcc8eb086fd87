#pragma once
// Registration steps of pykelcpp, one per source file, called in this order by
// the module initialisation (a class is registered before the functions that
// take or return it).
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

#include <memory>

#include "vek/kel/rr/Server.hpp"

namespace vek::kel::python {

void bindExceptions(pybind11::module_& m);       // exceptions.cpp
void bindPublishSubscribe(pybind11::module_& m);  // publish_subscribe.cpp
void bindRequestReply(pybind11::module_& m);     // request_reply.cpp
void bindFutures(pybind11::module_& m);          // futures.cpp
void bindCore(pybind11::module_& m);             // core.cpp: Uri, Kel, DroFactory, data access

// The server handed to Python: keeps a share of each service registered on
// it, for the collector (request_reply.cpp).
std::shared_ptr<rr::Server> keepingServices(std::shared_ptr<rr::Server> server);

}  // namespace vek::kel::python
