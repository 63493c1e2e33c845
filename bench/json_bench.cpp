// JSON reading and indented writing throughput on a 32 MiB document, as a tree and as a
// reply's result is handled: checked, then written straight from its text.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/large_heap.h"

namespace {

using namespace nimbrel::base;

// The document is built once, on first call, and each benchmark calls this before its timed loop,
// so building it isn't measured. The size is tested before an item is added, so the text ends
// slightly above 32 MiB. Each item mixes escapes, fractions such as 0.250000, a nested array, a
// boolean and a null.
const std::string& document() {
  static const std::string doc = [] {
    std::string s = "{\"items\":[";
    for (int i = 0; s.size() < (std::size_t{32} << 20); ++i) {
      if (i > 0) s += ",";
      s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item number " + std::to_string(i) +
           " \\u00e9\\n<tag>\",\"score\":" + std::to_string(i * 0.25) +
           ",\"tags\":[\"alpha\",\"beta\",\"gamma\"],\"ok\":true,\"none\":null}";
    }
    return s + "]}";
  }();
  return doc;
}

// DoNotOptimize keeps the compiler from dropping a tree that nothing reads. The tree's destruction
// falls inside the loop, so it is timed too.
void BM_ReadJSON(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto value = parseJSON(doc);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadJSON)->Unit(benchmark::kMillisecond);

void BM_ReadJSONKeepNumberText(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto value = parseJSON(doc, {.keepNumberText = true});
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadJSONKeepNumberText)->Unit(benchmark::kMillisecond);

// Parsing happens before the loop and isn't timed. The rate counts bytes written, not the
// document's size, since indenting makes the output longer.
void BM_WriteIndentedJSON(benchmark::State& state) {
  auto value = parseJSON(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = writeIndentedJSON(*value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteIndentedJSON)->Unit(benchmark::kMillisecond);

// Throughput counted on the bytes read.
void BM_ReadAndWriteUnparsed(benchmark::State& state) {
  // The text is copied into shared ownership once, outside the timing; both the lazy read and the
  // write are timed.
  auto source = std::make_shared<const std::string>(document());
  for (auto _ : state) {
    auto value = parseJSONLazily(source, 1);
    std::string text = writeIndentedJSON(*value);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source->size()));
}
BENCHMARK(BM_ReadAndWriteUnparsed)->Unit(benchmark::kMillisecond);

}  // namespace

// Measured as the program runs: with the allocator set up for large documents.
int main(int argc, char** argv) {
  // This must come before any benchmark runs, or the timings would be taken with the allocator's
  // default setup.
  nimbrel::base::allowHeapTuningForLargeDocuments();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
