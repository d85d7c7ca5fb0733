/*
 * Lets a test take the shell's part: it builds a call by hand and keeps the other end of its
 * answer. make_call joins the two through a one-shot channel, so what a command settles on the
 * call's responder comes out of wait().
 */
#pragma once
// Calls as the shell hands them over, with a receiver for their answer.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/oneshot.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_testing {

inline constexpr std::string_view app_url = "velk://localhost/index.html";

struct PendingCall {
    velk_terminal::router::Call call;
    base::OneshotReceiver<velk_terminal::router::Answer> answer;

    // Blocks until settled; a responder dropped without settling fails here.
    velk_terminal::router::Answer wait() { return answer.wait().value(); }
    bool settled() { return answer.try_get().has_value(); }
};

inline PendingCall make_call(std::string command, nlohmann::json args = nlohmann::json::object(),
                             std::string label = "main",
                             std::optional<std::string> url = std::string(app_url)) {
    // Sending uses the sender up, so the lambda owns it and has to be mutable. One call can
    // therefore carry one answer.
    auto [sender, receiver] = base::oneshot<velk_terminal::router::Answer>();
    velk_terminal::router::Responder responder(
        [sender = std::move(sender)](velk_terminal::router::Answer answer) mutable {
            std::move(sender).send(std::move(answer));
        });
    return PendingCall{
        velk_terminal::router::Call{{std::move(label), std::move(url)}, std::move(command), std::move(args),
                                    std::move(responder)},
        std::move(receiver)};
}

}  // namespace velk_testing
