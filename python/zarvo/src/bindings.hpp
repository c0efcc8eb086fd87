#pragma once
// Registration functions of ModZarvo. Each takes the submodule it fills by
// value (a new reference to the same module object).
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

void bind_Zarvo_0001(pybind11::module_ m);
void bind_Zarvo_0002(pybind11::module_ m);
void bind_Zarvo_0003(pybind11::module_ m);
void bind_Zarvo_0004(pybind11::module_ m);
void bind_Zarvo_0005(pybind11::module_ m);
void bind_Zarvo_0006(pybind11::module_ m);
void bind_Zarvo_0007(pybind11::module_ m);
void bind_Zarvo_0008(pybind11::module_ m);
void bind_Zarvo_0009(pybind11::module_ m);
void bind_Zarvo_0010(pybind11::module_ m);
