#include "base/error.h"

namespace nimbrel::base {

bool hasErrno(const Error& err, int sysErrno) {
  for (const Error* e = &err; e != nullptr; e = e->cause())
    if (e->sysErrno() == sysErrno) return true;
  return false;
}

bool hasPeerCode(const Error& err, long code) {
  for (const Error* e = &err; e != nullptr; e = e->cause())
    if (e->peerCode() == code) return true;
  return false;
}

}  // namespace nimbrel::base
