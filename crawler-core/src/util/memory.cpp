#include "util/memory.h"

#include <dlfcn.h>

#include <cstddef>

namespace mlk {

void release_free_memory() {
  // Looked up at run time: the library does not depend on which allocator
  // the program links.
  using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
  static const auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  if (!mallctl) return;
  // "arena.4096.purge": 4096 is MALLCTL_ARENAS_ALL, every arena at once.
  (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace mlk
