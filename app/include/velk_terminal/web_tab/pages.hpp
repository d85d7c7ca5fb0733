#pragma once
// Which addresses a web tab may load. Web pages load in the tab; addresses of
// other programs ("mailto:", "tel:", an app's own scheme) go to the system,
// and only when the person asked; script, data, file and the shell's own
// schemes go nowhere, so a page cannot reach the application's pages or the
// person's files through a tab.

#include <expected>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace velk_terminal::web_tab::pages {

enum class Goes { here, system, nowhere };

// By scheme alone, with "about:blank" the one "about:" address that loads.
Goes goes(const base::Url& url);

// An absolute address that loads here, as the parser writes it back; the
// parser's own text for one it cannot read, else "Not a web page.". Nothing is
// completed: a bare host name is no address.
std::expected<base::Url, std::string> web_page(std::string_view text);

inline constexpr std::string_view not_a_web_page = "Not a web page.";

}  // namespace velk_terminal::web_tab::pages
