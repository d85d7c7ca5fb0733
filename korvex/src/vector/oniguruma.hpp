#pragma once
// Oniguruma, opened privately at run time instead of linked. Debian's libonig
// exports POSIX regcomp/regexec/regfree of its own; linked in, those take the
// C library's place for every library of the process (GoogleTest's death
// tests, and any parser that compiles a POSIX pattern), with a regex_t of
// another layout. Opened with RTLD_LOCAL, its names stay out of the process's
// global scope, and only the calls made through here reach it.

#include <string>

#define ONIG_ESCAPE_REGEX_T_COLLISION 1
#include <oniguruma.h>

#include "base/decoded.hpp"

namespace korvex::vector::oniguruma {

// The functions the tokenizer calls, and the UTF-8 encoding and default
// (Ruby) syntax it compiles with.
struct Library {
    decltype(&::onig_new) compile;
    decltype(&::onig_free) release;
    decltype(&::onig_search) search;
    decltype(&::onig_region_new) region_new;
    decltype(&::onig_region_free) region_free;
    decltype(&::onig_error_code_to_str) error_text;
    OnigEncoding utf8;
    OnigSyntaxType* syntax;
};

// The library, opened and initialised for UTF-8 on first use; the reason
// when it cannot be.
base::Decoded<const Library*, std::string> library();

}  // namespace korvex::vector::oniguruma
