/*
 * Implements the shell in memory, with no real windows: calls record what was asked, and accessors
 * give the record back. FakeShell stores the handlers and runs them directly when a call, stream
 * request, menu choice or window event is simulated, so an answer given at once is there when the
 * method returns. Webviews and tabs share one FakeStack, which keeps their front-to-back order.
 * Recorded state is mostly read and written under a mutex, and handlers are called outside it so
 * that they can call back in.
 */
#include "platform/shell_fake.hpp"

namespace platform::shell {
namespace {

base::Error geometry_error() { return {base::ErrorKind::unavailable, "window geometry unavailable"}; }

}  // namespace

void FakeWindow::set_state(const State& state) {
    const std::lock_guard lock(mutex_);
    state_ = state;
}

int FakeWindow::shows() const {
    const std::lock_guard lock(mutex_);
    return shows_;
}

int FakeWindow::focuses() const {
    const std::lock_guard lock(mutex_);
    return focuses_;
}

base::Result<double> FakeWindow::scale_factor() const {
    const std::lock_guard lock(mutex_);
    return state_.scale_factor;
}

base::Result<PhysicalPoint> FakeWindow::outer_position() const {
    const std::lock_guard lock(mutex_);
    // geometry_fails affects position and size alone; scale factor, minimized and fullscreen still
    // answer from the state.
    if (state_.geometry_fails) return std::unexpected(geometry_error());
    return state_.outer_position;
}

base::Result<PhysicalSize> FakeWindow::inner_size() const {
    const std::lock_guard lock(mutex_);
    if (state_.geometry_fails) return std::unexpected(geometry_error());
    return state_.inner_size;
}

base::Result<bool> FakeWindow::is_minimized() const {
    const std::lock_guard lock(mutex_);
    return state_.minimized;
}

base::Result<bool> FakeWindow::is_fullscreen() const {
    const std::lock_guard lock(mutex_);
    return state_.fullscreen;
}

base::Result<void> FakeWindow::show() {
    const std::lock_guard lock(mutex_);
    ++shows_;
    return {};
}

base::Result<void> FakeWindow::set_focus() {
    const std::lock_guard lock(mutex_);
    ++focuses_;
    return {};
}

base::Result<void> FakeWindow::unminimize() {
    const std::lock_guard lock(mutex_);
    state_.minimized = false;
    return {};
}

base::Result<void> FakeWindow::close() { return {}; }

void FakeStack::add(const std::string& label) {
    const std::lock_guard lock(mutex_);
    order_.push_back(label);
}

// Also drops the glass mark if this label held it, so glass() does not name a view that has left
// the stack.
void FakeStack::remove(const std::string& label) {
    const std::lock_guard lock(mutex_);
    std::erase(order_, label);
    if (glass_ == label) glass_.reset();
}

// The end of order_ is the top. With a, b, c, raising a gives b, c, a; a label not yet present is
// simply added. At most one label is glass: raising without glass clears the mark even if another
// label held it.
void FakeStack::raise(const std::string& label, bool glass) {
    const std::lock_guard lock(mutex_);
    std::erase(order_, label);
    order_.push_back(label);
    glass_ = glass ? std::optional(label) : std::nullopt;
}

std::vector<std::string> FakeStack::order() const {
    const std::lock_guard lock(mutex_);
    return order_;
}

std::optional<std::string> FakeStack::glass() const {
    const std::lock_guard lock(mutex_);
    return glass_;
}

base::Result<void> FakeWebview::raise(bool glass) {
    stack_->raise(options_.label, glass);
    return {};
}

// url_ and loads_ read options_.url, because the parameter has already been moved from. The first
// address counts as a load, so loads() is never empty.
FakeWebTab::FakeWebTab(WebTabOptions options, std::shared_ptr<FakeStack> stack)
    : options_(std::move(options)), stack_(std::move(stack)), url_(options_.url), loads_{options_.url} {
    stack_->add(options_.label);
}

bool FakeWebTab::visible() const {
    const std::lock_guard lock(mutex_);
    return options_.visible;
}

LogicalRect FakeWebTab::bounds() const {
    const std::lock_guard lock(mutex_);
    return options_.bounds;
}

std::vector<std::string> FakeWebTab::loads() const {
    const std::lock_guard lock(mutex_);
    return loads_;
}

std::vector<HistoryMove> FakeWebTab::moves() const {
    const std::lock_guard lock(mutex_);
    return moves_;
}

std::vector<std::string> FakeWebTab::scripts() const {
    const std::lock_guard lock(mutex_);
    return scripts_;
}

// Simulates the page moving by itself. The address is changed under the lock and the events fire
// after it is released, so a callback may call url() without deadlock; it already sees the new
// address. loads() does not change, since nobody called load().
void FakeWebTab::navigate_to(std::string url) {
    {
        const std::lock_guard lock(mutex_);
        url_ = url;
    }
    if (options_.events.load_changed) options_.events.load_changed(false, url);
    if (options_.events.load_changed) options_.events.load_changed(true, url);
}

// With no decide callback the answer is a default PageAnswer.
PageAnswer FakeWebTab::ask(const PageRequest& request) const {
    return options_.events.decide ? options_.events.decide(request) : PageAnswer{};
}

std::string FakeWebTab::url() const {
    const std::lock_guard lock(mutex_);
    return url_;
}

base::Result<void> FakeWebTab::set_bounds(LogicalRect bounds) {
    const std::lock_guard lock(mutex_);
    options_.bounds = bounds;
    return {};
}

base::Result<void> FakeWebTab::show() {
    const std::lock_guard lock(mutex_);
    options_.visible = true;
    return {};
}

base::Result<void> FakeWebTab::hide() {
    const std::lock_guard lock(mutex_);
    options_.visible = false;
    return {};
}

base::Result<void> FakeWebTab::raise(bool glass) {
    stack_->raise(options_.label, glass);
    return {};
}

// Records the address and makes it current, but fires no load_changed; navigate_to() does that.
base::Result<void> FakeWebTab::load(const std::string& url) {
    const std::lock_guard lock(mutex_);
    loads_.push_back(url);
    url_ = url;
    return {};
}

// Only the move is recorded; url() stays as it was, because no history is kept to go back through.
base::Result<void> FakeWebTab::go(HistoryMove move) {
    const std::lock_guard lock(mutex_);
    moves_.push_back(move);
    return {};
}

// Nothing is executed: world "page" and script "f()" are recorded as "page|f()", and done gets
// null before this returns. The lock is released first, so done may call scripts() or evaluate
// again.
void FakeWebTab::evaluate(std::string script, std::string world, ScriptDone done) {
    {
        const std::lock_guard lock(mutex_);
        scripts_.push_back(world + "|" + script);
    }
    done(Json(nullptr));
}

// The arguments are discarded, so scripts() shows the body and world alone.
void FakeWebTab::call_async(std::string body, Json, std::string world, ScriptDone done) {
    evaluate(std::move(body), std::move(world), std::move(done));
}

base::Result<void> FakeWebview::set_bounds(LogicalRect bounds) {
    options_.bounds = bounds;
    return {};
}

base::Result<void> FakeWebview::show() {
    options_.visible = true;
    return {};
}

base::Result<void> FakeWebview::hide() {
    options_.visible = false;
    return {};
}

base::Result<void> FakeWebview::set_focus() {
    ++focuses_;
    return {};
}

// Returns the answer if the handler gave one before returning, and nullopt if it did not or if no
// handler is set. The outcome is shared because a handler may keep its Responder and settle it
// later, after this call has ended.
std::optional<Outcome> FakeShell::call(std::string label, std::string url, std::string command, Json args) {
    auto outcome = std::make_shared<std::optional<Outcome>>();
    // The command is copied here first, since the next line moves it into the Call.
    Responder responder(command, [outcome](Outcome settled) { *outcome = std::move(settled); });
    if (call_handler_) call_handler_(Call{std::move(label), std::move(url), std::move(command), std::move(args), responder});
    return *outcome;
}

std::vector<EmittedEvent> FakeShell::emitted() const {
    const std::lock_guard lock(mutex_);
    return emitted_;
}

std::optional<Menu> FakeShell::menu() const {
    const std::lock_guard lock(mutex_);
    return menu_;
}

// Webviews are remembered weakly, so those whose owners have let go are left out. The returned
// pointers keep the rest alive while the caller holds them.
std::vector<std::shared_ptr<FakeWebview>> FakeShell::live_webviews() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<FakeWebview>> live;
    for (const auto& weak : webviews_) {
        if (auto webview = weak.lock()) live.push_back(std::move(webview));
    }
    return live;
}

void FakeShell::choose_menu_item(const std::string& id) const {
    if (menu_handler_) menu_handler_(id);
}

// The event is passed by reference, so the caller can see what the handler changed in it.
void FakeShell::fire_window_event(WindowEvent& event) const {
    if (window_handler_) window_handler_(event);
}

namespace {

// Gives nullopt when there is no handler or it has not answered by the time it returns. The
// callback shares ownership of the slot, so a late answer is still written to live memory.
std::optional<StreamResponse> answered_at_once(const StreamHandler& handler, StreamRequest request) {
    auto response = std::make_shared<std::optional<StreamResponse>>();
    if (handler) handler(std::move(request), [response](StreamResponse answer) { *response = std::move(answer); });
    return *response;
}

}  // namespace

std::optional<StreamResponse> FakeShell::stream(StreamRequest request) const {
    return answered_at_once(stream_handler_, std::move(request));
}

std::optional<StreamResponse> FakeShell::asset(StreamRequest request) const {
    return answered_at_once(asset_handler_, std::move(request));
}

void FakeShell::set_window_event_handler(std::function<void(WindowEvent&)> handler) {
    window_handler_ = std::move(handler);
}

void FakeShell::set_menu_handler(std::function<void(const std::string&)> handler) {
    menu_handler_ = std::move(handler);
}

// Accepts "main" and "layer" as labels and refuses others without recording the event. An event
// sent without a label is stored with nullopt, which keeps it distinct from one sent to "main".
base::Result<void> FakeShell::emit(std::string_view event, const Json& payload,
                                   std::optional<std::string_view> label) {
    if (label && !is_application_label(*label))
        return base::fail(base::ErrorKind::not_found, "no application webview " + std::string(*label));
    const std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(event), payload,
                        label ? std::optional<std::string>(std::string(*label)) : std::nullopt});
    return {};
}

base::Result<std::shared_ptr<Window>> FakeShell::create_window(const WindowOptions& options) {
    return std::make_shared<FakeWindow>(options.label);
}

base::Result<std::shared_ptr<Webview>> FakeShell::create_webview(Window&, const WebviewOptions& options) {
    const std::lock_guard lock(mutex_);
    // A prepared error is used once: this call fails and records no webview, and the next one
    // succeeds again.
    if (next_webview_error) {
        auto error = std::move(*next_webview_error);
        next_webview_error.reset();
        return std::unexpected(std::move(error));
    }
    auto webview = std::make_shared<FakeWebview>(options, stack_);
    // Converts to a weak reference, so the fake does not keep alive a webview its owner has
    // dropped.
    webviews_.push_back(webview);
    return webview;
}

base::Result<std::shared_ptr<WebTab>> FakeShell::create_web_tab(Window&, const WebTabOptions& options) {
    const std::lock_guard lock(mutex_);
    // Works like next_webview_error, but for tabs: one failure, then normal creation again.
    if (next_web_tab_error) {
        auto error = std::move(*next_web_tab_error);
        next_web_tab_error.reset();
        return std::unexpected(std::move(error));
    }
    auto tab = std::make_shared<FakeWebTab>(options, stack_);
    web_tabs_.push_back(tab);
    return tab;
}

std::vector<std::shared_ptr<FakeWebTab>> FakeShell::live_web_tabs() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<FakeWebTab>> live;
    for (const auto& weak : web_tabs_) {
        if (auto tab = weak.lock()) live.push_back(std::move(tab));
    }
    return live;
}

base::Result<void> FakeShell::set_menu(const Menu& menu) {
    const std::lock_guard lock(mutex_);
    menu_ = menu;
    return {};
}

// dialog_answer may keep done and call it later; without it, done gets an empty answer before this
// returns.
void FakeShell::show_dialog(const DialogOptions& options, DialogDone done) {
    if (dialog_answer) dialog_answer(options, std::move(done));
    else done({});
}

base::Result<void> FakeShell::write_clipboard(std::string_view text) {
    clipboard = std::string(text);
    return {};
}

// Hands back what write_clipboard() last stored, and calls done before returning.
void FakeShell::read_clipboard(ClipboardRead done) { done(clipboard); }

// There is no loop: ready and exit follow each other at once, so whatever the callback starts on
// ready has to finish inside it.
int FakeShell::run(std::function<void(RunEvent)> on_run_event) {
    on_run_event(RunEvent::ready);
    on_run_event(RunEvent::exit);
    return exit_code_;
}

}  // namespace platform::shell
