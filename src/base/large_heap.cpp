#include "base/large_heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace nimbrel::base {
namespace {
std::atomic<bool> tuningAllowed{false};
}  // namespace

void allowHeapTuningForLargeDocuments() { tuningAllowed = true; }

void prepareHeapForLargeDocument(std::size_t bytes) {
  if (!tuningAllowed) return;
  static std::once_flag once;
  std::call_once(once, [bytes] {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    std::size_t room = std::clamp(bytes * 24, std::size_t{256} << 20, std::size_t{8} << 30);
    // Keep big blocks on the (huge-page) heap and keep freed memory for reuse.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, static_cast<int>(std::min(room / 2, std::size_t{1} << 30)));
    // Growing the heap only reserves address space; nothing is touched here.
    char* block = static_cast<char*>(std::malloc(room / 2));
    if (block == nullptr) return;
    auto* end = static_cast<char*>(sbrk(0));
    auto start = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(uintptr_t{kHuge} - 1);
    if (reinterpret_cast<uintptr_t>(end) > start)
      (void)madvise(reinterpret_cast<void*>(start), reinterpret_cast<uintptr_t>(end) - start,
                    MADV_HUGEPAGE);
    std::free(block);
  });
}

}  // namespace nimbrel::base
