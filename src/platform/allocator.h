// The heap allocator's settings for the whole process.
#pragma once

namespace platform {

// Lets the allocator keep at most `arenas` heaps for all threads (call it before any thread
// starts): a heap per thread keeps what that thread freed apart from the others, so memory
// freed after work on many threads can neither be reused elsewhere nor given back page by page.
void LimitAllocatorArenas(int arenas);

}  // namespace platform
