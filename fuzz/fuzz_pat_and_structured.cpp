// The exchange reply and tool results are read from whatever the server sends.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "auth/pat_exchange.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "jsonrpc/tool_catalogue.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // With firstValueOnly set, input that isn't JSON stops here, before either extractor runs.
  auto value = base::parseJSON(text, {.firstValueOnly = true});
  if (!value) return 0;
  (void)auth::extractPATToken(*value);
  // extractStructuredContent takes shared ownership, so the value is copied to the heap. Writing
  // the result out makes the fuzzer walk all of it.
  auto shared = std::make_shared<const base::JSONValue>(*value);
  auto structured = jsonrpc::extractStructuredContent(shared);
  if (structured) (void)base::writeCompactJSON(*structured);
  return 0;
}
