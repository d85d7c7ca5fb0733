#include "velk_terminal/velk_chat/devices_chat/holdings.hpp"

#include "base/device_words.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "morva/proto/ids.hpp"

namespace velk_terminal::velk_chat::devices_chat::holdings {
namespace {

namespace v0 = morva::proto::v0;
using base::device_words::this_device;

constexpr std::string_view log_target = "velk_terminal::commands::velk_chat";

enum class Pass { again, done };

// One pass; `told` is the last text the service took.
Pass tell(const morva::client::Client& client, const Services& services, std::string& told) {
    auto text = services.compose();
    if (!text) {
        base::log::info(log_target, "[velk] what {} holds not read: {}", this_device, text.error());
        return Pass::again;
    }
    if (*text == told) return Pass::again;
    v0::Request::Kind ask;
    ask.set_set_device_summary(
        v0::SetDeviceSummary{.summary = *text, .client_msg_id = base::uuid_text(morva::proto::ids::new_id())});
    auto done = client.ok(std::move(ask));
    if (done) {
        told = std::move(*text);
        base::log::info(log_target, "[velk] what {} holds, told its account: {}", this_device, told);
        return Pass::again;
    }
    if (const auto* status = done.error().service_status();
        status != nullptr && status->code == v0::Status::Code::CODE_INVALID) {
        base::log::info(log_target, "[velk] the server keeps no device summaries yet ({}); not asked again",
                        status->message);
        return Pass::done;
    }
    base::log::info(log_target, "[velk] what {} holds not told yet: {}", this_device, done.error().display());
    return Pass::again;
}

}  // namespace

void say_what_this_computer_holds(std::weak_ptr<morva::client::Client> client, const Services& services,
                                  std::stop_token stop) {
    std::string told;
    while (!stop.stop_requested()) {
        {
            const auto alive = client.lock();
            if (!alive) return;
            if (tell(*alive, services, told) == Pass::done) return;
        }  // the client is let go before the pause
        if (!services.clock->sleep_for(pause, stop)) return;
    }
}

void Task::start(const std::shared_ptr<morva::client::Client>& client) {
    std::jthread replaced;  // joined outside the lock
    const std::lock_guard hold(lock_);
    if (thread_.joinable() && started_for_.lock() == client) return;
    replaced = std::move(thread_);
    replaced.request_stop();
    started_for_ = client;
    thread_ = std::jthread([this, weak = std::weak_ptr(client)](std::stop_token stop) {
        say_what_this_computer_holds(weak, services_, std::move(stop));
    });
}

}  // namespace velk_terminal::velk_chat::devices_chat::holdings
