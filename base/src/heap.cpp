#include "base/heap.hpp"

#include <malloc.h>

#include <cstddef>

// Bound only in a program that links jemalloc.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

namespace base::heap {

void give_back_freed() {
    if (mallctl != nullptr) {
        // 4096 stands for every arena.
        (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        return;
    }
    ::malloc_trim(0);
}

}  // namespace base::heap
