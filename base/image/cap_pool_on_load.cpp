// The compute pool's size applied as the image loads: priority 101 is the
// first the toolchain leaves to programs, so this runs before every other
// initialiser of the image and before main. Linked as an object, never from
// the archive, so the linker keeps it though nothing calls it.

#include "base/compute.hpp"

namespace {

__attribute__((constructor(101))) void cap_pool_at_load() { base::compute::cap_pool_on_load(); }

}  // namespace
