#include "korvex/stage.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace korvex::stage {
namespace {

constexpr std::string_view log_target = "korvex::stage";

}  // namespace

void Health::failed(std::string message) {
    const std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

void Health::running() {
    const std::lock_guard lock(mutex_);
    failure_.reset();
}

std::optional<std::string> Health::failure() const {
    const std::lock_guard lock(mutex_);
    return failure_;
}

bool start_retrying(std::string_view name, const std::function<base::Result<void>()>& start,
                    const std::function<void(const std::string&)>& report, Health& health, const base::Clock& clock,
                    std::stop_token stop) {
    std::chrono::seconds wait = first_retry;
    for (;;) {
        auto started = start();
        if (started) {
            health.running();
            return true;
        }
        const std::string& message = started.error().message;
        health.failed(message);
        if (started.error().kind == base::ErrorKind::invalid_input) {
            base::log::error(log_target, "{} cannot start: {}", name, message);
            report(message);
            return false;
        }
        base::log::error(log_target, "{} could not start: {}; trying again in {} s", name, message, wait.count());
        report(message);
        if (!clock.sleep_for(wait, stop)) return false;
        wait = std::min(wait * 2, last_retry);
    }
}

}  // namespace korvex::stage
