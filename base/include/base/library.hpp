#pragma once
// Libraries a program opens at run time, for code only some runs need (a
// desktop window, a recording's conversion): a start that needs none of it
// loads none of what it brings. A library is taken from the running program's
// own folder, never from the loader's search path or the working directory,
// unless the program was linked with it already. Opened libraries are never
// closed: what they made may live until the process ends.

#include <string_view>

#include "base/error.hpp"

namespace base {

// The address of `entry` in `library`; fails (unavailable) when the library is
// missing, does not load, or lacks the entry.
Result<void*> entry_beside_program(std::string_view library, const char* entry);

}  // namespace base
