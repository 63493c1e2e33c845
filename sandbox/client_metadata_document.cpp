#include "client_metadata_document.h"

#include "base/format.h"
#include "base/json_reader.h"
#include "httplib.h"

namespace nimbrel::sandbox {

bool namesMetadataDocument(std::string_view clientID) {
  return clientID.starts_with("http://") || clientID.starts_with("https://");
}

base::Result<std::vector<std::string>> fetchClientMetadataDocument(const std::string& url) {
  std::size_t pathStart = url.find_first_of("/?#", url.find("://") + 3);
  std::string origin = url.substr(0, pathStart);
  std::string target = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  target = target.substr(0, target.find('#'));
  if (!target.starts_with('/')) target = "/" + target;

  httplib::Client client(origin);
  if (!client.is_valid()) return base::fail("cannot fetch %s", url);
  // A document server that hangs must not hold the browser's authorize request for long.
  client.set_connection_timeout(2);
  client.set_read_timeout(2);
  client.set_write_timeout(2);
  auto res = client.Get(target);
  if (!res) return base::fail("cannot fetch %s: %s", url, httplib::to_string(res.error()));
  if (res->status != 200) return base::fail("%s answered HTTP %d", url, res->status);

  auto document = base::parseJSON(res->body);
  if (!document || !document->isObject()) return base::fail("%s is not a JSON object", url);
  const std::string* id = document->findString("client_id");
  if (id == nullptr || *id != url) {
    return base::fail("the document at %s names another client_id", url);
  }
  const base::JSONValue* uris = document->find("redirect_uris");
  if (uris == nullptr || !uris->resolved().isArray()) {
    return base::fail("the document at %s has no redirect_uris array", url);
  }
  std::vector<std::string> listed;
  for (const base::JSONValue& uri : uris->resolved().asArray()) {
    if (uri.resolved().isString()) listed.push_back(uri.resolved().asString());
  }
  return listed;
}

}  // namespace nimbrel::sandbox
