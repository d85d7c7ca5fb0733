#include "velk_terminal/commands/access.hpp"

#include "base/utf8.hpp"
#include "korvex/places.hpp"
#include "korvex/scanner/wechat.hpp"

namespace velk_terminal::commands::access {

std::string shown(std::string_view path, const std::filesystem::path& home) {
    const std::string text = base::to_valid_utf8(path);
    // The received-files root itself counts, as does anything below it.
    if (korvex::scanner::wechat::received_root(text + "/_") || korvex::scanner::wechat::received_root(text))
        return "WeChat";
    const std::filesystem::path place(text);
    if (!home.empty() && korvex::places::within(place, home)) {
        const std::filesystem::path rest = place.lexically_relative(home);
        return rest == "." ? "~/" : "~/" + base::to_valid_utf8(rest.generic_string());
    }
    return text;
}

}  // namespace velk_terminal::commands::access
