#pragma once
// An opened login and its record: the CBOR map sealed inside each entry.
// A Login wipes its text when dropped, so every opened login is wiped.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "drusk/crypto.hpp"

namespace drusk::login {

struct Login {
    std::string name;
    std::string username;
    std::string password;
    std::vector<std::string> urls;  // as given, not normalised
    std::optional<std::string> totp;
    std::optional<std::string> note;

    Login() = default;
    Login(const Login&) = default;
    Login(Login&&) noexcept = default;
    Login& operator=(const Login&) = default;
    Login& operator=(Login&&) noexcept = default;
    ~Login() { wipe(); }

    // Overwrites every text with zeros and empties the optional fields.
    void wipe() noexcept;
    bool operator==(const Login&) const = default;
};

// A definite map of 4 to 6 text keys in the fixed order, absent optional
// fields omitted, every head in shortest form.
crypto::Bytes to_cbor(const Login& login);
// Accepts any map form (tags, indefinite lengths, byte-string keys, any key
// order, unknown keys); refuses a missing required key, a repeated key or a
// value of the wrong type.
base::Result<Login> from_cbor(crypto::ByteView record);

}  // namespace drusk::login
