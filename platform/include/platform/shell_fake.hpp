#pragma once
// A recording shell for unit tests of the application: no display, no loop.
// post() runs the work at once; calls are fed in with call().

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/shell.hpp"

namespace platform::shell {

class FakeWindow final : public Window {
public:
    struct State {
        double scale_factor = 1;
        PhysicalPoint outer_position;
        PhysicalSize inner_size;
        bool minimized = false;
        bool fullscreen = false;
        bool geometry_fails = false;  // position and size queries fail
    };

    explicit FakeWindow(std::string label) : label_(std::move(label)) {}

    void set_state(const State& state);
    int shows() const;
    int focuses() const;

    std::string label() const override { return label_; }
    base::Result<double> scale_factor() const override;
    base::Result<PhysicalPoint> outer_position() const override;
    base::Result<PhysicalSize> inner_size() const override;
    base::Result<bool> is_minimized() const override;
    base::Result<bool> is_fullscreen() const override;
    base::Result<void> show() override;
    base::Result<void> set_focus() override;
    base::Result<void> unminimize() override;
    base::Result<void> close() override;

private:
    const std::string label_;
    mutable std::mutex mutex_;
    State state_;
    int shows_ = 0;
    int focuses_ = 0;
};

// The window's stacking order of webviews and web tabs, bottom first, with
// whether the glass lies under the top one.
class FakeStack {
public:
    void add(const std::string& label);
    void remove(const std::string& label);
    void raise(const std::string& label, bool glass);
    std::vector<std::string> order() const;
    // The label the glass lies under; none when it is hidden.
    std::optional<std::string> glass() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> order_;
    std::optional<std::string> glass_;
};

class FakeWebview final : public Webview {
public:
    FakeWebview(WebviewOptions options, std::shared_ptr<FakeStack> stack)
        : options_(std::move(options)), stack_(std::move(stack)) {
        stack_->add(options_.label);
    }
    ~FakeWebview() override { stack_->remove(options_.label); }

    const WebviewOptions& options() const { return options_; }
    bool visible() const { return options_.visible; }
    int focuses() const { return focuses_; }

    std::string label() const override { return options_.label; }
    std::string url() const override { return options_.url; }
    base::Result<void> set_bounds(LogicalRect bounds) override;
    base::Result<void> show() override;
    base::Result<void> hide() override;
    base::Result<void> set_focus() override;
    base::Result<void> raise(bool glass) override;

private:
    WebviewOptions options_;
    std::shared_ptr<FakeStack> stack_;
    int focuses_ = 0;
};

// A web tab that loads nothing: what it was asked is recorded, and the test
// plays its page's part through the handlers it was given.
class FakeWebTab final : public WebTab {
public:
    FakeWebTab(WebTabOptions options, std::shared_ptr<FakeStack> stack);
    ~FakeWebTab() override { stack_->remove(options_.label); }

    const WebTabOptions& options() const { return options_; }
    bool visible() const;
    LogicalRect bounds() const;
    // Every address loaded, the first one included.
    std::vector<std::string> loads() const;
    std::vector<HistoryMove> moves() const;
    // Scripts evaluated, as "<world>|<script>".
    std::vector<std::string> scripts() const;

    // The page: its address moves there, and it reports as a page would.
    void navigate_to(std::string url);
    PageAnswer ask(const PageRequest& request) const;

    std::string label() const override { return options_.label; }
    std::string url() const override;
    base::Result<void> set_bounds(LogicalRect bounds) override;
    base::Result<void> show() override;
    base::Result<void> hide() override;
    base::Result<void> set_focus() override { return {}; }
    base::Result<void> raise(bool glass) override;
    base::Result<void> load(const std::string& url) override;
    base::Result<void> go(HistoryMove move) override;
    void evaluate(std::string script, std::string world, ScriptDone done) override;
    void call_async(std::string body, Json arguments, std::string world, ScriptDone done) override;

private:
    WebTabOptions options_;
    std::shared_ptr<FakeStack> stack_;
    mutable std::mutex mutex_;
    std::string url_;
    std::vector<std::string> loads_;
    std::vector<HistoryMove> moves_;
    std::vector<std::string> scripts_;
};

struct EmittedEvent {
    std::string event;
    Json payload;
    std::optional<std::string> label;  // none: every application webview
};

class FakeShell final : public Shell {
public:
    // Feeds a page call to the handler; the outcome when it settled at once.
    std::optional<Outcome> call(std::string label, std::string url, std::string command, Json args = Json::object());

    // Test controls.
    std::vector<Monitor> monitor_list;
    std::optional<base::Error> next_webview_error;
    std::optional<base::Error> next_web_tab_error;
    std::function<void(const DialogOptions&, DialogDone)> dialog_answer;
    // What the clipboard holds; nullopt for none.
    std::optional<std::string> clipboard;

    std::vector<EmittedEvent> emitted() const;
    std::optional<Menu> menu() const;
    // Webviews created and not yet dropped.
    std::vector<std::shared_ptr<FakeWebview>> live_webviews() const;
    // Web tabs made and not yet dropped, in the order made.
    std::vector<std::shared_ptr<FakeWebTab>> live_web_tabs() const;
    const FakeStack& stack() const { return *stack_; }
    void choose_menu_item(const std::string& id) const;
    void fire_window_event(WindowEvent& event) const;
    // Feeds a stream request to the handler; the response when it answered at once.
    std::optional<StreamResponse> stream(StreamRequest request) const;
    // The same for an asset request.
    std::optional<StreamResponse> asset(StreamRequest request) const;

    void set_call_handler(CallHandler handler) override { call_handler_ = std::move(handler); }
    void set_window_event_handler(std::function<void(WindowEvent&)> handler) override;
    void set_menu_handler(std::function<void(const std::string&)> handler) override;
    void set_stream_handler(StreamHandler handler) override { stream_handler_ = std::move(handler); }
    void set_asset_handler(StreamHandler handler) override { asset_handler_ = std::move(handler); }
    base::Result<void> emit(std::string_view event, const Json& payload,
                            std::optional<std::string_view> label = std::nullopt) override;
    void post(std::function<void()> work) override { work(); }
    std::vector<Monitor> monitors() override { return monitor_list; }
    base::Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
    base::Result<std::shared_ptr<Webview>> create_webview(Window& parent, const WebviewOptions& options) override;
    base::Result<std::shared_ptr<WebTab>> create_web_tab(Window& parent, const WebTabOptions& options) override;
    base::Result<void> set_menu(const Menu& menu) override;
    void show_dialog(const DialogOptions& options, DialogDone done) override;
    base::Result<void> write_clipboard(std::string_view text) override;
    void read_clipboard(ClipboardRead done) override;
    int run(std::function<void(RunEvent)> on_run_event) override;
    void quit(int exit_code) override { exit_code_ = exit_code; }

private:
    mutable std::mutex mutex_;
    CallHandler call_handler_;
    std::function<void(WindowEvent&)> window_handler_;
    std::function<void(const std::string&)> menu_handler_;
    StreamHandler stream_handler_;
    StreamHandler asset_handler_;
    std::vector<EmittedEvent> emitted_;
    std::optional<Menu> menu_;
    std::vector<std::weak_ptr<FakeWebview>> webviews_;
    std::vector<std::weak_ptr<FakeWebTab>> web_tabs_;
    std::shared_ptr<FakeStack> stack_ = std::make_shared<FakeStack>();
    int exit_code_ = 0;
};

}  // namespace platform::shell
