/*
 * Opens Oniguruma with dlopen, looks up by name the functions and data the tokenizer uses, and
 * sets the library up for UTF-8 before handing out a table of pointers. open does the work and
 * library keeps its result, so callers share one table or one error message.
 */
#include "vector/oniguruma.hpp"

#include <dlfcn.h>

namespace korvex::vector::oniguruma {
namespace {

// Debian 12's package, by its soname.
constexpr const char* soname = "libonig.so.5";

// Keeps only the first absent name in missing, so the lookups can run in a row and be checked once
// at the end.
template <class T>
bool find(void* handle, const char* name, T& into, std::string& missing) {
    into = reinterpret_cast<T>(::dlsym(handle, name));
    if (into == nullptr && missing.empty()) missing = name;
    return into != nullptr;
}

base::Decoded<const Library*, std::string> open() {
    // Never closed: compiled patterns live as long as the process.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return std::string("Oniguruma cannot be opened: ") + (why != nullptr ? why : soname);
    }
    static Library library{};
    std::string missing;
    decltype(&::onig_initialize) initialize = nullptr;
    OnigSyntaxType** default_syntax = nullptr;
    find(handle, "onig_initialize", initialize, missing);
    find(handle, "onig_new", library.compile, missing);
    find(handle, "onig_free", library.release, missing);
    find(handle, "onig_search", library.search, missing);
    find(handle, "onig_region_new", library.region_new, missing);
    find(handle, "onig_region_free", library.region_free, missing);
    find(handle, "onig_error_code_to_str", library.error_text, missing);
    find(handle, "OnigEncodingUTF8", library.utf8, missing);
    find(handle, "OnigDefaultSyntax", default_syntax, missing);
    if (!missing.empty()) return std::string("Oniguruma lacks ") + missing;
    // OnigDefaultSyntax is itself a pointer variable, so its symbol must be read through, and only
    // once it is known to be there.
    library.syntax = *default_syntax;
    OnigEncoding encodings[] = {library.utf8};
    if (initialize(encodings, 1) != ONIG_NORMAL) return std::string("Oniguruma cannot be set up for UTF-8");
    return static_cast<const Library*>(&library);
}

}  // namespace

base::Decoded<const Library*, std::string> library() {
    // Initialised once even when several threads call; a failure is kept too and not tried again.
    static const base::Decoded<const Library*, std::string> opened = open();
    return opened;
}

}  // namespace korvex::vector::oniguruma
