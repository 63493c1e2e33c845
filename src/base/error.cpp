/*
 * Searches an error and the causes it wraps, outermost first, for an errno, a peer code or an HTTP
 * reply.
 */
#include "base/error.h"

#include "base/text.h"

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

// The pointer belongs to the error chain, so it must not outlive the last Error sharing that
// reply.
const HTTPFailure* findHTTPFailure(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause())
    if (e->httpFailure() != nullptr) return e->httpFailure();
  return nullptr;
}

const std::string* HTTPFailure::header(std::string_view name) const {
  return findHeader(headers, name);
}

}  // namespace nimbrel::base
