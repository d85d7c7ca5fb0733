#pragma once
// The built-in server settings of well-known mail providers, found by the
// exact domain of an address (no sub-domains), and the settings of a work
// identity's provider.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velk_terminal::mail::providers {

struct Servers {
    std::string imap_host;
    std::uint16_t imap_port = 993;
    std::string smtp_host;
    std::uint16_t smtp_port = 465;
    bool smtp_starttls = false;  // true exactly for SMTP port 587
    // Names a provider that takes a code or an app password; none for the
    // account's own password.
    std::optional<std::string> code_hint{};

    // "imap_host", "imap_port", "smtp_host", "smtp_port", "smtp_starttls", "code_hint" (null when none).
    nlohmann::ordered_json to_json() const;
    friend bool operator==(const Servers&, const Servers&) = default;
};

// The preset of the domain after the last at sign, its ASCII letters lowered,
// once the address is trimmed; none without an at sign or a known domain.
std::optional<Servers> for_address(std::string_view address);

// "google": the Gmail preset; "microsoft": Outlook / Office 365; else none.
// Compared exactly.
std::optional<Servers> work_servers(std::string_view provider);

}  // namespace velk_terminal::mail::providers
