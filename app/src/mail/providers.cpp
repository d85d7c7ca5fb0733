#include "velk_terminal/mail/providers.hpp"

#include <array>

#include "base/ascii.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::mail::providers {
namespace {

struct Preset {
    std::string_view imap_host;
    std::string_view smtp_host;
    std::uint16_t smtp_port;
    std::optional<std::string_view> code_hint;
};

// The providers' published hosts.
constexpr Preset qq{"imap.qq.com", "smtp.qq.com", 465, "qq"};
constexpr Preset netease_163{"imap.163.com", "smtp.163.com", 465, "netease"};
constexpr Preset netease_126{"imap.126.com", "smtp.126.com", 465, "netease"};
constexpr Preset netease_yeah{"imap.yeah.net", "smtp.yeah.net", 465, "netease"};
constexpr Preset sina{"imap.sina.com", "smtp.sina.com", 465, "sina"};
constexpr Preset icloud{"imap.mail.me.com", "smtp.mail.me.com", 587, "icloud"};
constexpr Preset outlook{"outlook.office365.com", "smtp.office365.com", 587, std::nullopt};
constexpr Preset gmail{"imap.gmail.com", "smtp.gmail.com", 465, "gmail"};
constexpr Preset yahoo{"imap.mail.yahoo.com", "smtp.mail.yahoo.com", 465, "yahoo"};
constexpr Preset aliyun{"imap.aliyun.com", "smtp.aliyun.com", 465, std::nullopt};

struct Domain {
    std::string_view name;
    const Preset* preset;
};

constexpr std::array<Domain, 19> domains{{
    {"qq.com", &qq},          {"vip.qq.com", &qq},         {"foxmail.com", &qq},
    {"163.com", &netease_163}, {"126.com", &netease_126},  {"yeah.net", &netease_yeah},
    {"sina.com", &sina},      {"sina.cn", &sina},          {"icloud.com", &icloud},
    {"me.com", &icloud},      {"mac.com", &icloud},        {"outlook.com", &outlook},
    {"hotmail.com", &outlook}, {"live.com", &outlook},     {"msn.com", &outlook},
    {"gmail.com", &gmail},    {"googlemail.com", &gmail},  {"yahoo.com", &yahoo},
    {"aliyun.com", &aliyun},
}};

}  // namespace

nlohmann::ordered_json Servers::to_json() const {
    return {{"imap_host", imap_host},         {"imap_port", imap_port},
            {"smtp_host", smtp_host},         {"smtp_port", smtp_port},
            {"smtp_starttls", smtp_starttls}, {"code_hint", code_hint ? nlohmann::ordered_json(*code_hint) : nullptr}};
}

std::optional<Servers> for_address(std::string_view address) {
    const std::string trimmed = velk_text::trim_space(address);
    const auto at = trimmed.rfind('@');
    if (at == std::string::npos || at + 1 == trimmed.size()) return std::nullopt;
    const std::string domain = base::ascii_lower(std::string_view(trimmed).substr(at + 1));
    for (const auto& [name, preset] : domains) {
        if (name != domain) continue;
        return Servers{.imap_host = std::string(preset->imap_host),
                       .imap_port = 993,
                       .smtp_host = std::string(preset->smtp_host),
                       .smtp_port = preset->smtp_port,
                       .smtp_starttls = preset->smtp_port == 587,
                       .code_hint = preset->code_hint ? std::optional<std::string>(*preset->code_hint) : std::nullopt};
    }
    return std::nullopt;
}

std::optional<Servers> work_servers(std::string_view provider) {
    if (provider == "google") return for_address("someone@gmail.com");
    if (provider == "microsoft") return for_address("someone@outlook.com");
    return std::nullopt;
}

}  // namespace velk_terminal::mail::providers
