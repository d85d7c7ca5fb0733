#include "velk_terminal/commands/velk_chat/settings.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "morva/client/transport.hpp"
#include "velk_terminal/velk_chat/account_link/hosts.hpp"
#include "velk_terminal/velk_chat/chats/words.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::velk_chat::settings {
namespace {

namespace chat_hosts = ::velk_terminal::velk_chat::account_link::hosts;
namespace words = ::velk_terminal::velk_chat::chats::words;

constexpr std::string_view hosts_variable = "VELK_MORVA_HOSTS";
constexpr std::size_t shown_at_each_end = 2;

bool is_blank(std::string_view text) { return velk_text::trim_space(velk_text::to_chars(text)).empty(); }

words::Language language_of(std::string_view tag) {
    if (tag.starts_with("zh")) return words::Language::chinese;
    if (tag.starts_with("ja")) return words::Language::japanese;
    return words::Language::english;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> morva_hosts(std::optional<std::string> variable) {
    if (variable && base::is_valid_utf8(*variable) && !is_blank(*variable)) return chat_hosts::hosts(*variable);
    return chat_hosts::hosts(built_in_endpoint);
}

std::expected<std::vector<std::string>, std::string> morva_hosts() {
    const char* value = std::getenv(hosts_variable.data());
    return morva_hosts(value ? std::optional<std::string>(value) : std::nullopt);
}

morva::proto::v0::ClientInfo client_info() {
    return {.app = "velk-terminal", .version = VELK_TERMINAL_VERSION,
            .platform = std::string(morva::client::client_platform)};
}

std::string masked(std::string_view number) {
    const auto chars = velk_text::to_chars(number);
    const auto count = chars.size();
    if (count <= 2 * shown_at_each_end) return fmt::format("+… ({} digits)", count);
    const std::u32string_view all = chars;
    return fmt::format("+{}…{} ({} digits)", velk_text::to_utf8(all.substr(0, shown_at_each_end)),
                       velk_text::to_utf8(all.substr(count - shown_at_each_end)), count);
}

std::int64_t now_ms() { return std::max<std::int64_t>(0, base::unix_millis()); }

std::optional<words::Language> page_language(const router::Args& args) {
    router::ArgReader read(args);
    const auto lang = read.optional<std::string>("lang");
    if (read.failed() || !lang) return std::nullopt;
    return language_of(*lang);
}

base::Result<void> register_settings_commands(router::Router& router) {
    return router.handle("velk_chat_language", [](const router::Args& args) -> router::Answer {
        router::ArgReader read(args);
        const auto lang = read.required<std::string>("lang");
        if (read.failed()) return read.error();
        words::set_language(language_of(lang));
        return nullptr;
    });
}

}  // namespace velk_terminal::commands::velk_chat::settings
