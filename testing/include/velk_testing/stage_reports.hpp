#pragma once
// Waiting for a stage service's reports in tests.

#include <optional>
#include <variant>

#include "base/broadcast.hpp"
#include "base/clock.hpp"
#include "korvex/stage.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing {

// The next Complete report, passing over the others; none after `patience`.
inline std::optional<korvex::stage::Complete> next_completion(
    base::BroadcastReceiver<korvex::stage::Event>& events) {
    const base::Clock& clock = base::system_clock();
    const auto give_up = clock.now() + patience;
    while (auto event = events.recv_until(clock, give_up)) {
        if (const auto* complete = std::get_if<korvex::stage::Complete>(&*event)) return *complete;
    }
    return std::nullopt;
}

}  // namespace velk_testing
