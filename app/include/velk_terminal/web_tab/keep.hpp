#pragma once
// Keeping the page open in the active tab: its address, title and words are
// read by a script in a world of its own ("velk-keep"), which the page's own
// scripts cannot reach or change, checked, and kept in the reading memory.
// An address carrying a user name or password is never kept: it would put a
// credential into the copy, the list and the history.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "platform/shell.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/web_tab/memory.hpp"

namespace velk_terminal::web_tab::keep {

inline constexpr std::string_view world = "velk-keep";
inline constexpr std::string_view no_page = "No page is open.";
inline constexpr std::string_view no_words = "This page has no words to keep.";
inline constexpr std::string_view unreadable = "The page could not be read.";
inline constexpr std::string_view no_answer = "The page did not answer.";

// The page as a tab gives it.
struct Read {
    std::string url;
    std::string title;
    std::string text;
    nlohmann::ordered_json to_json() const;
};

// One expression: the JSON text of {url, title, text}, the text being the
// first article's, else the first main's, else the body's inner text.
std::string_view keep_script();

// The script's answer made a page worth keeping: an http(s) address other
// than about:blank and without user information, a title (the domain when
// blank), and words that are not blank. The address and words stay as given.
std::expected<Read, std::string> to_keep(std::string_view answer);

// The keep script's answer from the view, waited for.
std::expected<std::string, std::string> read_page(const std::shared_ptr<platform::shell::WebTab>& view);

struct Services {
    std::function<std::shared_ptr<platform::shell::WebTab>()> active_view;
    memory::Services store;
};

// web_keep and web_read.
base::Result<void> register_keep_commands(router::Router& router, Services services);

}  // namespace velk_terminal::web_tab::keep
