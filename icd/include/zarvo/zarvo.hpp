#pragma once
// Everything of the interface package zarvo.
#include "zarvo/Commands.hpp"
#include "zarvo/Enums.hpp"
#include "zarvo/LgsException.hpp"
#include "zarvo/LgsPositions.hpp"
#include "zarvo/TypeTraits.hpp"
#include "zarvo/UnitArgs.hpp"
