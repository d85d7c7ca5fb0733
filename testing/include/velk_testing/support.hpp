#pragma once
// Small helpers the test programs share.

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace velk_testing {

// The value of a result that must have succeeded; otherwise the test fails
// with the error's own text.
template <class T>
T ok(base::Result<T> result) {
    if (!result) throw std::runtime_error(result.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Sets (or, with nullopt, clears) an environment variable for one scope and
// puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace velk_testing
