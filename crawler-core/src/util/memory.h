// Handing freed memory back to the system.
#pragma once

namespace mlk {

// Returns the free pages the process allocator keeps to the system, when the
// allocator is jemalloc (the programs that crawl link it); with any other
// allocator it does nothing. jemalloc keeps a thread's freed pages until that
// thread allocates again, so pages freed by threads that then sit idle (the
// fetch threads once a crawl has ended) would otherwise stay resident.
void release_free_memory();

}  // namespace mlk
