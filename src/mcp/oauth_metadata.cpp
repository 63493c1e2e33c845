/*
 * Turns a metadata body into a struct, member by member, through the shared OAuth JSON helpers.
 * Both readers stop at the first member that fails and return its error, so a caller never sees a
 * half-filled struct.
 */
#include "mcp/oauth_metadata.h"

#include "auth/oauth_json.h"

namespace nimbrel::mcp {

base::Result<protectedResourceMetadata> readProtectedResourceMetadata(std::string_view body) {
  // Handed to each helper so that errors name the document, as in `protected-resource metadata
  // member "authorization_servers" must be an array of strings, not a string`.
  constexpr std::string_view what = "protected-resource metadata";
  auto object = auth::parseOAuthObject(body, what);
  if (!object) return std::unexpected(object.error());
  protectedResourceMetadata out;
  auto resource = auth::oauthString(*object, "resource", what, true);
  if (!resource) return std::unexpected(resource.error());
  out.resource = std::move(*resource);
  auto servers = auth::oauthStrings(*object, "authorization_servers", what);
  if (!servers) return std::unexpected(servers.error());
  out.authorizationServers = std::move(*servers);
  auto scopes = auth::oauthStrings(*object, "scopes_supported", what);
  if (!scopes) return std::unexpected(scopes.error());
  out.scopesSupported = std::move(*scopes);
  return out;
}

base::Result<authorizationServerMetadata> readAuthorizationServerMetadata(std::string_view body) {
  constexpr std::string_view what = "authorization-server metadata";
  auto object = auth::parseOAuthObject(body, what);
  if (!object) return std::unexpected(object.error());
  authorizationServerMetadata out;
  // Each entry points into `out`, so `out` must be declared first and stay put until the loops are
  // done. Table order decides which error is reported when several members are bad: a missing
  // issuer comes before a missing token endpoint.
  struct stringField {
    std::string_view name;
    std::string* into;
    bool required;
  } strings[] = {
      {"issuer", &out.issuer, true},
      {"authorization_endpoint", &out.authorizationEndpoint, true},
      {"token_endpoint", &out.tokenEndpoint, true},
      {"registration_endpoint", &out.registrationEndpoint, false},
  };
  for (const auto& field : strings) {
    auto value = auth::oauthString(*object, field.name, what, field.required);
    if (!value) return std::unexpected(value.error());
    *field.into = std::move(*value);
  }
  // These take no `required` flag: a document without `scopes_supported` still reads. Whether S256
  // is among the methods is not checked here.
  struct listField {
    std::string_view name;
    std::vector<std::string>* into;
  } lists[] = {
      {"code_challenge_methods_supported", &out.codeChallengeMethods},
      {"token_endpoint_auth_methods_supported", &out.tokenEndpointAuthMethods},
      {"scopes_supported", &out.scopesSupported},
  };
  for (const auto& field : lists) {
    auto value = auth::oauthStrings(*object, field.name, what);
    if (!value) return std::unexpected(value.error());
    *field.into = std::move(*value);
  }
  struct flagField {
    std::string_view name;
    bool* into;
  } flags[] = {
      {"authorization_response_iss_parameter_supported", &out.issParameterSupported},
      {"client_id_metadata_document_supported", &out.clientIDMetadataDocumentSupported},
  };
  for (const auto& field : flags) {
    auto value = auth::oauthFlag(*object, field.name, what);
    if (!value) return std::unexpected(value.error());
    *field.into = *value;
  }
  return out;
}

}  // namespace nimbrel::mcp
