// The tools the stand-in gateway offers: a built-in demo set, or a list read from a file
// (whose tools all answer like echo).
#pragma once

#include <memory>
#include <mutex>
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
  using Text = std::shared_ptr<const std::string>;
  const Text& listResultJSON() const { return listResult_; }
  bool has(std::string_view name) const { return names_.contains(name); }
  // The compact "result" of tools/call for a tool that `has` names.
  Text call(std::string_view name, const base::JSONValue& arguments) const;

 private:
  static base::Result<Catalogue> fromTools(const base::JSONValue& tools, bool echoOnly);

  struct BlobCache {
    std::mutex mutex;
    std::size_t bytes = 0;
    Text text;
  };
  Text blob(const base::JSONValue& arguments) const;

  std::set<std::string, std::less<>> names_;
  Text listResult_;
  bool echoOnly_ = false;
  // Benchmarks ask for the same size again and again; touching fresh memory is what costs.
  std::shared_ptr<BlobCache> blobCache_ = std::make_shared<BlobCache>();
};

// structuredContent of about `bytes` bytes, written directly for speed.
std::string blobResultJSON(std::size_t bytes);

}  // namespace nimbrel::sandbox
