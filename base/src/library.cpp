#include "base/library.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace base {

Result<void*> entry_beside_program(std::string_view library, const char* entry) {
    const std::string name(library);
    // A file name only: a path would be taken from the working directory.
    if (name.empty() || name.find('/') != std::string::npos) {
        return fail(ErrorKind::unavailable, "not a library's file name: " + name);
    }
    // A program linked with it (a test) has it loaded already; RTLD_NOLOAD
    // searches nothing else.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        std::error_code error;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return fail(ErrorKind::unavailable, name + ": no program path: " + error.message());
        const auto path = program.parent_path() / name;
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return fail(ErrorKind::unavailable, std::string("did not load: ") + ::dlerror());
    }
    void* const found = ::dlsym(handle, entry);
    if (found == nullptr) return fail(ErrorKind::unavailable, name + " has no " + entry);
    return found;
}

}  // namespace base
