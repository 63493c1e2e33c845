#include "base/shared_library.h"

#include <dlfcn.h>

#include "base/format.h"

namespace nimbrel::base {
namespace {

std::string lastLoaderError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown loader error";
}

}  // namespace

Result<sharedLibrary> sharedLibrary::open(const char* soname) {
  // Lazy binding, as a program linked to the library gets: binding all of libcurl's dependency
  // tree up front costs about a millisecond. The functions we call are checked by resolve().
  void* handle = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  // The loader's text names the library: "libx.so.1: cannot open shared object file: …".
  if (handle == nullptr) return fail("cannot load a shared library: %s", lastLoaderError());
  return sharedLibrary(handle, soname);
}

Result<void*> sharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) return fail("cannot load %s: no symbol %s", soname_, name);
  return address;
}

}  // namespace nimbrel::base
