#pragma once
// Validation of a login caught on a web page before it is filed.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace drusk::save {

enum class Unsaveable { not_an_origin, credential_in_url, no_username, no_password };

std::string_view to_text(Unsaveable reason);

struct Checked {
    std::string url;       // trimmed, as typed (not normalised)
    std::string username;  // trimmed
    std::string name;      // the given name trimmed, else the origin's host
    bool operator==(const Checked&) const = default;
};

// Checks in a fixed order, the first failure winning. The password is never
// trimmed: one made of spaces is kept as it is.
std::expected<Checked, Unsaveable> check(std::string_view url, std::string_view username, std::string_view password,
                                         std::optional<std::string_view> name);

}  // namespace drusk::save
