/*
 * Turns each shell call into a router call, with an empty url passed on as no url, and returns the
 * router's answer to the page as a resolve or a reject.
 */
#include "velk_terminal/core/ipc.hpp"

#include <optional>
#include <utility>

namespace velk_terminal::ipc {

platform::shell::CallHandler route_calls(router::CallHandler handler) {
    return [handler = std::move(handler)](platform::shell::Call call) {
        const platform::shell::Responder page = call.respond;
        router::Call routed{
            router::Caller{call.label, call.url.empty() ? std::nullopt : std::optional<std::string>(call.url)},
            call.command, nlohmann::json(call.args), router::Responder([page](router::Answer answer) {
                if (answer) {
                    page.resolve(std::move(*answer));
                } else {
                    page.reject(std::move(answer.error()));
                }
            })};
        // False means no handler took the command, so the still unused responder is answered here.
        if (!handler(routed)) std::move(routed.responder).reject(router::not_found_text(routed.command));
    };
}

}  // namespace velk_terminal::ipc
