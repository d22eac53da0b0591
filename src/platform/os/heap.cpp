#include "platform/os/heap.h"

#include <malloc.h>

namespace platform::os {

bool TrimHeap() { return ::malloc_trim(0) != 0; }

}  // namespace platform::os
