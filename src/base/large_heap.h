// Building a large document costs mostly page faults unless the heap is backed by transparent
// huge pages, which glibc arranges only when told so at process start.
#pragma once

#include <cstddef>

namespace nimbrel::base {

// The program calls this once at start-up; until then prepareHeapForLargeDocument does
// nothing, so a library user or a test keeps malloc's own settings.
void allowHeapTuningForLargeDocuments();

// Once per process: grows the heap by room for about `bytes` of values and asks for huge pages
// on it; big blocks then come from that heap too. Best effort: any failure changes nothing.
void prepareHeapForLargeDocument(std::size_t bytes);

}  // namespace nimbrel::base
