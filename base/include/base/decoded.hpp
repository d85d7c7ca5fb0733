#pragma once
// A decoded value or the error that stopped it, for decoders of outside bytes
// that clang must build too: the fuzz targets are compiled with clang, whose
// standard library here has no std::expected. Code built only by GCC answers
// base::Result; base::from_decoded (error.hpp) turns one into the other.

#include <utility>
#include <variant>

namespace base {

template <class T, class E>
class Decoded {
public:
    Decoded(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Decoded(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const { return state_.index() == 0; }
    const T& value() const& { return std::get<0>(state_); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const E& error() const& { return std::get<1>(state_); }
    E& error() & { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

}  // namespace base
