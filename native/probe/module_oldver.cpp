// The frame's init steps compiled with another compile-time version; this
// object file wins over the library's copy when the probe is linked.
#define VANTREL_COMPILE_VERSION_MAJOR 3
#define VANTREL_COMPILE_VERSION_MINOR 6
#include "frame/module.cpp"
