/*
 * Picks the token endpoint method from whether a secret exists, what the server lists and what
 * registration named, then makes the client's stored secret agree with that choice.
 */
#include "auth/client_auth_method.h"

#include <algorithm>

namespace nimbrel::auth {
namespace {

// The order is the preference: basic wins when both are listed, and the first entry is also the
// fallback.
constexpr std::string_view kSecretMethods[] = {"client_secret_basic", "client_secret_post"};

bool known(std::string_view method) {
  return method == "none" || std::ranges::find(kSecretMethods, method) != std::end(kSecretMethods);
}

bool listed(const std::vector<std::string>& advertised, std::string_view method) {
  return std::ranges::find(advertised, method) != advertised.end();
}

}  // namespace

std::string chooseTokenEndpointAuthMethod(bool hasSecret,
                                          const std::vector<std::string>& advertised,
                                          std::string_view registered) {
  if (!hasSecret) return "none";
  // A registered "none" is honoured here even with a secret, which settleAuthMethod then clears.
  if (advertised.empty()) {
    return known(registered) ? std::string(registered) : std::string(kSecretMethods[0]);
  }
  // With both methods listed, a registered client_secret_post stays, although the loop below would
  // pick basic.
  if (known(registered) && listed(advertised, registered)) return std::string(registered);
  for (std::string_view method : kSecretMethods) {
    if (listed(advertised, method)) return std::string(method);
  }
  if (listed(advertised, "none")) return "none";
  // Only methods this program cannot use (private_key_jwt, ...): the secret is still the best
  // try, and the server's refusal says what is wrong.
  return known(registered) && registered != "none" ? std::string(registered)
                                                   : std::string(kSecretMethods[0]);
}

void settleAuthMethod(oauthClient& client, const std::vector<std::string>& advertised,
                      std::string_view registered) {
  client.authMethod =
      chooseTokenEndpointAuthMethod(!client.clientSecret.empty(), advertised, registered);
  // Must follow the choice, which depends on whether a secret is present.
  if (client.authMethod == "none") client.clientSecret.clear();
}

}  // namespace nimbrel::auth
