#include "platform/os/heap.h"

#include <malloc.h>

namespace platform::os {

bool TrimHeap() { return ::malloc_trim(0) != 0; }

bool KeepLargeBuffersOutOfArenas() { return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom)) == 1; }

}  // namespace platform::os
