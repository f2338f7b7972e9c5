// Functions of a shared library that the qiv executable opens on their first call rather
// than at every start: a stand-in defined under the library's own name calls
// lazy_lib::call, which opens the library once and calls its function of that name. A
// library or function that cannot be had stops the process with a sentence naming it (in
// the static front, which can open none, without trying).
#pragma once

#include <dlfcn.h>

#include <string>

#include "platform/fatal.h"
#include "platform/program_pair.h"

namespace qiv::lazy_lib {

template <const char* Lib>
void* symbol(const char* name) {
  static void* lib = [] {
    // dlopen in a static program would map a second C library into the process.
    if (qiv::program_pair::linked_statically())
      qiv::fatal(std::string("cannot load ") + Lib +
                 ": this qiv is linked statically and its companion program (qiv-dyn) is missing or from another build");
    void* h = ::dlopen(Lib, RTLD_NOW | RTLD_LOCAL);
    if (!h) qiv::fatal(std::string("cannot load ") + Lib + ": " + ::dlerror());
    return h;
  }();
  void* f = ::dlsym(lib, name);
  if (!f) qiv::fatal(std::string(Lib) + " has no function " + name);
  return f;
}

// Calls the library's function `name`, of the same type as F (the declaration the
// stand-in defines).
template <auto F, const char* Lib, class... A>
auto call(const char* name, A... args) {
  static const auto real = reinterpret_cast<decltype(F)>(symbol<Lib>(name));
  return real(args...);
}

}  // namespace qiv::lazy_lib
