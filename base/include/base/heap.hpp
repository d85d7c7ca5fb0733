#pragma once
// The process's heap, given back. The application links jemalloc, whose
// malloc stands in for glibc's; the other programs keep glibc's.

namespace base::heap {

// After a pass that took much and freed it: what the heap keeps freed goes
// back to the system now, instead of waiting for the next pass to take it
// again. Walks the whole heap; not for every call.
void give_back_freed();

}  // namespace base::heap
