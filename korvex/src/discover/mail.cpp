#include "korvex/discover/mail.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "velk_text/chars.hpp"

namespace korvex::discover::mail {

namespace {

constexpr const char* log_target = "korvex::discover::mail";

constexpr std::string_view google_suffixes[] = {"google.com", "googlemail.com"};
constexpr ProviderPlace google_places[] = {
    {"Gmail", Kind::mail, "https://mail.google.com"},
    {"Google Drive · shared drives", Kind::cloud_drive, "https://drive.google.com"},
    {"Google Calendar", Kind::calendar, "https://calendar.google.com"},
    {"Google Workspace directory", Kind::directory, "https://admin.google.com"},
};
constexpr std::string_view microsoft_suffixes[] = {"mail.protection.outlook.com", "outlook.com"};
constexpr ProviderPlace microsoft_places[] = {
    {"Outlook", Kind::mail, "https://outlook.office.com"},
    {"SharePoint and OneDrive", Kind::cloud_drive, "https://www.office.com"},
    {"Microsoft Teams", Kind::chat, "https://teams.microsoft.com"},
    {"Outlook Calendar", Kind::calendar, "https://outlook.office.com/calendar"},
    {"Microsoft Entra directory", Kind::directory, "https://entra.microsoft.com"},
};
constexpr std::string_view feishu_suffixes[] = {"feishu.cn", "larksuite.com"};
constexpr ProviderPlace feishu_places[] = {
    {"Feishu Mail", Kind::mail, "https://www.feishu.cn/mail"},
    {"Feishu Docs", Kind::cloud_drive, "https://www.feishu.cn/drive"},
    {"Feishu chats", Kind::chat, "https://www.feishu.cn/messenger"},
    {"Feishu Calendar", Kind::calendar, "https://www.feishu.cn/calendar"},
    {"Feishu directory", Kind::directory, "https://www.feishu.cn/admin"},
};
constexpr std::string_view tencent_suffixes[] = {"mxbiz1.qq.com", "mxbiz2.qq.com", "exmail.qq.com"};
constexpr ProviderPlace tencent_places[] = {
    {"Tencent Exmail", Kind::mail, "https://exmail.qq.com"},
    {"WeCom directory", Kind::directory, "https://work.weixin.qq.com"},
};
constexpr std::string_view alibaba_suffixes[] = {"mxhichina.com", "qiye.aliyun.com"};
constexpr ProviderPlace alibaba_places[] = {
    {"Alibaba Mail", Kind::mail, "https://qiye.aliyun.com"},
    {"DingTalk", Kind::chat, "https://www.dingtalk.com"},
};
constexpr std::string_view zoho_suffixes[] = {"zoho.com", "zoho.com.cn", "zoho.eu"};
constexpr ProviderPlace zoho_places[] = {
    {"Zoho Mail", Kind::mail, "https://mail.zoho.com"},
    {"Zoho WorkDrive", Kind::cloud_drive, "https://workdrive.zoho.com"},
};
constexpr std::string_view netease_suffixes[] = {"qiye163mx.com", "qiye.163.com"};
constexpr ProviderPlace netease_places[] = {
    {"NetEase Qiye Mail", Kind::mail, "https://qiye.163.com"},
};

constexpr MailProvider table[] = {
    {"Google Workspace", google_suffixes, google_places},
    {"Microsoft 365", microsoft_suffixes, microsoft_places},
    {"Feishu", feishu_suffixes, feishu_places},
    {"Tencent Exmail", tencent_suffixes, tencent_places},
    {"Alibaba Mail", alibaba_suffixes, alibaba_places},
    {"Zoho", zoho_suffixes, zoho_places},
    {"NetEase Qiye", netease_suffixes, netease_places},
};

std::string_view without_trailing_dots(std::string_view text) {
    while (text.ends_with('.')) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t\r\v\f", at);
        if (start == std::string_view::npos) break;
        const auto end = std::min(line.find_first_of(" \t\r\v\f", start), line.size());
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

}  // namespace

std::span<const MailProvider> providers() { return table; }

std::vector<std::string> mx_of(std::string_view domain, const team::ResolverOptions& options) {
    if (!team::is_plain_domain(domain)) return {};
    auto lines = team::mx_lines(domain, options);
    if (!lines) {
        base::log::debug(log_target, "no mail exchangers for {}: {}", domain, lines.error().message);
        return {};
    }
    std::string report;
    for (const auto& line : *lines) report += line + "\n";
    return mx_hosts(report);
}

std::vector<std::string> mx_hosts(std::string_view report) {
    std::vector<std::pair<std::uint32_t, std::string>> pairs;
    std::size_t start = 0;
    while (start < report.size()) {
        const auto end = std::min(report.find('\n', start), report.size());
        const auto words = words_of(report.substr(start, end - start));
        start = end + 1;
        if (words.size() < 2) continue;
        std::string_view number = words[0];
        if (number.starts_with('+')) number.remove_prefix(1);
        std::uint32_t preference = 0;
        const auto [rest, error] = std::from_chars(number.data(), number.data() + number.size(), preference);
        if (number.empty() || error != std::errc{} || rest != number.data() + number.size()) continue;
        std::string host = velk_text::lower_text(without_trailing_dots(words[1]));
        if (host.empty()) continue;
        pairs.emplace_back(preference, std::move(host));
    }
    std::ranges::sort(pairs);
    std::vector<std::string> hosts;
    for (auto& [preference, host] : pairs) hosts.push_back(std::move(host));
    return hosts;
}

const MailProvider* provider_of(std::string_view host) {
    const std::string name = velk_text::trim_space(host);
    for (const MailProvider& provider : table) {
        // A suffix is a domain the exchanger lies in, by whole labels.
        if (std::ranges::any_of(provider.suffixes, [&](std::string_view suffix) { return is_teams(name, suffix); })) {
            return &provider;
        }
    }
    return nullptr;
}

std::vector<Source> mail_from(std::string_view domain, const std::vector<std::string>& exchangers) {
    std::vector<Source> places;
    for (const std::string& exchanger : exchangers) {
        const MailProvider* provider = provider_of(exchanger);
        if (provider == nullptr) continue;
        for (const ProviderPlace& place : provider->places) {
            places.push_back(Source{.name = std::string(place.name),
                                    .at = std::string(place.at),
                                    .seen = fmt::format("{}'s mail is handled by {}", domain, exchanger),
                                    .team = true,
                                    .how = How::needs_sign_in,
                                    .kind = place.kind});
        }
        return places;
    }
    if (exchangers.empty()) return places;
    places.push_back(Source{.name = fmt::format("Mail at {}", domain),
                            .at = "imaps://" + exchangers.front(),
                            .seen = fmt::format("{}'s mail is handled by {}", domain, exchangers.front()),
                            .team = true,
                            .how = How::needs_sign_in,
                            .kind = Kind::mail});
    return places;
}

}  // namespace korvex::discover::mail
