#include "platform/desktop_shell.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace platform::shell {

base::Result<std::unique_ptr<Shell>> start_desktop_shell(AssetSet assets, std::optional<GtkShell::TabTrust> trust) {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return base::fail(base::ErrorKind::unavailable, "the desktop shell: no program path: " + error.message());
    const auto library = program.parent_path() / desktop_library;
    // The shell and its windows live until the process ends: the library is
    // never closed.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return base::fail(base::ErrorKind::unavailable, std::string("the desktop shell did not load: ") + ::dlerror());
    }
    auto* const entry = reinterpret_cast<decltype(&velk_start_gtk_shell)>(::dlsym(handle, gtk_shell_entry));
    if (entry == nullptr) {
        return base::fail(base::ErrorKind::unavailable, "the desktop shell has no entry: " + library.string());
    }
    GtkShellStart start{.assets = assets, .trust = std::move(trust), .started = {}};
    entry(&start);
    return std::move(start.started);
}

}  // namespace platform::shell
