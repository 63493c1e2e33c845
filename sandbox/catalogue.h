// The tools the stand-in gateway offers: a built-in demo set, or a list read from a file
// (whose tools all answer like echo).
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::sandbox {

class Catalogue {
 public:
  static Catalogue builtin();
  // A JSON file holding {"tools": [...]} or the array itself. The tools are listed as they
  // are, even malformed ones, so tests can feed the client any listing.
  static base::Result<Catalogue> fromFile(const std::string& path);

  // The compact "result" of tools/list, made once: large listings cost nothing per request.
  const std::string& listResultJSON() const { return listResult_; }
  bool has(std::string_view name) const { return names_.contains(name); }
  // The compact "result" of tools/call for a tool that `has` names.
  std::string call(std::string_view name, const base::JSONValue& arguments) const;

 private:
  static base::Result<Catalogue> fromTools(const base::JSONValue& tools, bool echoOnly);

  std::set<std::string, std::less<>> names_;
  std::string listResult_;
  bool echoOnly_ = false;
};

// structuredContent of about `bytes` bytes, written directly for speed.
std::string blobResultJSON(std::size_t bytes);

}  // namespace nimbrel::sandbox
