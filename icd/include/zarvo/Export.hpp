#pragma once
// Interface types and exported data of libkel-icd-zarvo keep default visibility,
// so that their run-time type information agrees across libraries and modules.
#define ZARVO_API __attribute__((visibility("default")))
