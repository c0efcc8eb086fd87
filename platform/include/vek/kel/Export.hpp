#pragma once
// Symbols of the middleware libraries that other libraries and modules link to.
#define KEL_API __attribute__((visibility("default")))
