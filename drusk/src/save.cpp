/*
 * Decides whether a url, username and password can be filed as a login, and returns the trimmed
 * values or the first reason against them. The url is tested before the username and the username
 * before the password, so only one reason is given even if several apply.
 */
#include "drusk/save.hpp"

#include <algorithm>

#include "base/url.hpp"
#include "drusk/matching.hpp"
#include "velk_text/chars.hpp"

namespace drusk::save {
namespace {

// The host of "scheme://host[:port]", without a final all-digit port.
std::string host_of(const std::string& origin) {
    // An origin ending in host:443 leaves just host. A bracketed [::1] without a port keeps its
    // last colon, because "1]" is not all digits.
    std::string host = origin.substr(origin.find("://") + 3);
    const auto colon = host.rfind(':');
    if (colon != std::string::npos && colon + 1 < host.size() &&
        std::all_of(host.begin() + static_cast<std::ptrdiff_t>(colon) + 1, host.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
        host.erase(colon);
    }
    return host;
}

}  // namespace

std::string_view to_text(Unsaveable reason) {
    switch (reason) {
        case Unsaveable::not_an_origin: return "the url is not an origin a login can be filed under";
        case Unsaveable::credential_in_url: return "the url must not carry a credential";
        case Unsaveable::no_username: return "a username is required";
        case Unsaveable::no_password: return "a password is required";
    }
    return {};
}

std::expected<Checked, Unsaveable> check(std::string_view url, std::string_view username, std::string_view password,
                                         std::optional<std::string_view> name) {
    std::string trimmed_url = velk_text::trim_space(url);
    const auto origin = matching::normalize(trimmed_url);
    if (!origin) return std::unexpected(Unsaveable::not_an_origin);
    const auto parsed = base::Url::parse(trimmed_url);
    if (!parsed || !parsed->username().empty() || !parsed->password().empty()) {
        return std::unexpected(Unsaveable::credential_in_url);
    }
    std::string trimmed_username = velk_text::trim_space(username);
    if (trimmed_username.empty()) return std::unexpected(Unsaveable::no_username);
    // Not trimmed: spaces may belong to a password, so one made only of spaces is accepted.
    if (password.empty()) return std::unexpected(Unsaveable::no_password);
    std::string filed_name = name ? velk_text::trim_space(*name) : std::string();
    // A missing or blank name falls back to the origin's lower-case host.
    if (filed_name.empty()) filed_name = host_of(origin->origin);
    return Checked{std::move(trimmed_url), std::move(trimmed_username), std::move(filed_name)};
}

}  // namespace drusk::save
