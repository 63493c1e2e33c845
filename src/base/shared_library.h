// Libraries opened when a command first needs them, so that a command that never does (a dry
// run, a call to a local server) never pays to load them and their dependencies.
#pragma once

#include "base/error.h"

namespace nimbrel::base {

class sharedLibrary {
 public:
  // Opens the library by its soname; stays loaded for the rest of the process.
  static Result<sharedLibrary> open(const char* soname);

  // Fills `slot` with the library's function `name`; fails naming the library and the symbol.
  template <class F>
  Status resolve(F*& slot, const char* name) const {
    auto address = symbol(name);
    if (!address) return std::unexpected(address.error());
    slot = reinterpret_cast<F*>(*address);
    return {};
  }

 private:
  sharedLibrary(void* handle, const char* soname) : handle_(handle), soname_(soname) {}
  Result<void*> symbol(const char* name) const;

  void* handle_;
  const char* soname_;
};

}  // namespace nimbrel::base
