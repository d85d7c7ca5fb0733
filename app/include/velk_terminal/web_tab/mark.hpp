#pragma once
// Passage marks. A script in every tab's "velk-marks" world shows a small
// pill over the words the person selects (with trusted mouse events only, in
// a closed shadow root the page cannot reach) to highlight them, note them,
// ask about them or keep them as a thought. A highlight is painted, and a
// thought confirmed, only once the application answers that it was stored:
// the answer comes back as a call in the same world. Stored passages are
// drawn again after every finished load of their page.
//
// The page describes a passage by its words and up to 32 UTF-16 units on
// either side, so it can be found again when the page changes around it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "korvex/browsing/store.hpp"
#include "platform/shell.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/web_tab/memory.hpp"

namespace velk_terminal::web_tab::mark {

inline constexpr std::string_view world = "velk-marks";
inline constexpr std::string_view handler_name = "velkMark";

// Runs at document end in the top frame, in `world`.
std::string_view page_script();

// What the page posts when the person acts on a passage.
struct Posted {
    std::string what;  // "highlight", "ask" or "thought"
    std::int64_t token = 0;  // named in the answer to the page
    korvex::browsing::Quote quote;
    std::string note, url, title, text;
};
std::optional<Posted> posted_of(const nlohmann::json& message);

// Keeps a passage as a thought, its page's address as where it came from.
using Thought = std::function<std::expected<void, std::string>(const std::string& text, const std::string& came_from)>;

struct Services {
    base::TaskPool& blocking;
    memory::Services store;
    // Sends an event to the interface ("main").
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
    // Keeps a thought; its error text is logged.
    Thought thought;
    // Runs a script in this tab's marks world.
    std::function<void(std::string script)> run_in_world;
};

// Keeps the page when it is not kept yet, then marks the passage.
std::expected<void, std::string> keep(const memory::Services& store, const Posted& posted);

// One message of the marks script: a highlight is stored on a blocking
// worker ("web-marked" and the page's paint follow), an ask becomes
// "web-ask-passage", a thought goes to `thought`. Anything else is dropped.
void heard(const Services& services, const nlohmann::json& message);

// The page's stored passages, drawn into it; nothing runs when it has none.
void draw_again(const memory::Services& store, std::string_view url,
                const std::function<void(std::string script)>& run_in_world);

// The script that scrolls the page to a passage.
std::string show_script(const korvex::browsing::Quote& quote);

}  // namespace velk_terminal::web_tab::mark
