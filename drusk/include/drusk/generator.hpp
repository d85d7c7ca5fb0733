#pragma once
// New secrets for the person (random, memorable, passphrase) and a 0-4
// strength score. Every choice comes from the OS random source without
// modulo bias; there is no seed.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace drusk::generator {

inline constexpr std::size_t min_password_length = 8;
// Caps keep a careless request from exhausting memory.
inline constexpr std::size_t max_password_length = 1024;
inline constexpr std::size_t max_passphrase_words = 100;

enum class GenError { no_class, too_short, too_long, too_many_words };

std::string text(GenError error);

template <class T>
using GenResult = std::expected<T, GenError>;

struct Classes {
    bool lower = true;
    bool upper = true;
    bool digits = true;
    bool symbols = true;
};

// Exactly `length` characters holding at least one of every chosen class.
GenResult<std::string> password(std::size_t length, Classes classes);

// Three groups of six lower-case letters and digits joined by '-', with at
// least one digit.
std::string memorable();

// `count` words of the EFF large list, drawn independently.
GenResult<std::string> passphrase(std::size_t count, std::string_view separator);

// The zxcvbn score: 0 weakest to 4 strongest; the empty text scores 0.
int strength(std::string_view password);

}  // namespace drusk::generator
