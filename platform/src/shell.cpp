/*
 * Holds what the shells share: header lookup for stream requests and answers, the one-time answer
 * to a page's call, and the tag that tells a page its platform. Copies of a Responder share one
 * State, so a call is settled once whichever copy answers.
 */
#include "platform/shell.hpp"

#include <atomic>
#include <cassert>

#include "base/ascii.hpp"
#include "base/log.hpp"

namespace platform::shell {

namespace {

std::optional<std::string> first_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view name) {
    // Header names compare without regard to case, so "range" finds "Range"; of repeated names the
    // first wins.
    const std::string wanted = base::ascii_lower(name);
    for (const auto& [key, value] : headers) {
        if (base::ascii_lower(key) == wanted) return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> StreamRequest::header(std::string_view name) const { return first_header(headers, name); }
std::optional<std::string> StreamResponse::header(std::string_view name) const { return first_header(headers, name); }

struct Responder::State {
    std::string command;
    Deliver deliver;
    std::atomic<bool> settled{false};

    // Runs when the last Responder copy goes. A handler that forgets or throws still yields an
    // error, so the page is not left waiting.
    ~State() {
        if (!settled.load()) deliver(std::unexpected(command + ": no answer"));
    }
};

Responder::Responder(std::string command, Deliver deliver)
    : state_(std::make_shared<State>(std::move(command), std::move(deliver))) {}

bool Responder::settle(Outcome outcome) const {
    // exchange() lets exactly one caller through, even from two threads; a later one asserts in
    // debug builds and otherwise gets false.
    if (state_->settled.exchange(true)) {
        base::log::error("platform::shell", "the call {} was answered twice", state_->command);
        assert(!"page call settled twice");
        return false;
    }
    state_->deliver(std::move(outcome));
    return true;
}

Window::~Window() = default;
Webview::~Webview() = default;
Shell::~Shell() = default;

bool is_application_label(std::string_view label) { return label == "main" || label == "layer"; }

std::string_view page_platform() {
#if defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

std::string with_platform(std::string_view page, std::string_view platform) {
    constexpr std::string_view head = "<head>";
    const auto at = page.find(head);
    // Only a literal "<head>" is matched; other pages come back unchanged. In "<html><head>" it is
    // found at 6, so the tag goes in at 12, ahead of whatever the head holds.
    if (at == std::string_view::npos) return std::string(page);
    const auto end = at + head.size();
    std::string marked;
    marked.reserve(page.size() + 64);
    marked.append(page.substr(0, end));
    marked.append("<meta name=\"velk-platform\" content=\"").append(platform).append("\">");
    marked.append(page.substr(end));
    return marked;
}

}  // namespace platform::shell
