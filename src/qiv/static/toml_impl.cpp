// The toml++ library's compiled part, built from its installed headers into the qiv
// executable alone, for the same reason as fmt_impl.cpp: no shared library to load at
// every start.
#define TOML_IMPLEMENTATION 1
#include <toml++/toml.h>
