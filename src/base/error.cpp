#include "base/error.h"

namespace nimbrel::base {

bool hasErrno(const Error& err, int sysErrno) {
  for (const Error* e = &err; e != nullptr; e = e->cause())
    if (e->sysErrno() == sysErrno) return true;
  return false;
}

}  // namespace nimbrel::base
