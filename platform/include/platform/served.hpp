#pragma once
// The served mode: the same interface and the same calls and events as the
// desktop shell, over HTTP + WebSocket on 127.0.0.1, for machines without a
// display and for browser tests. The page acts as webview "main".
//
// Wire format (also in the README): the page is opened at
//   http://127.0.0.1:<port>/#key=<key>
// and connects a WebSocket to ws://127.0.0.1:<port>/ipc with the Origin header
// exactly http://127.0.0.1:<port>. Text frames carry JSON:
//   -> {"type":"auth","key":"<key>"}                     first frame, within 10 s
//   <- {"type":"auth","ok":true,"assets":"/asset-<32 hex>/"}
//   -> {"type":"call","id":<n>,"cmd":"<name>","args":{...}}
//   <- {"type":"reply","id":<n>,"ok":true,"value":<json>}
//   <- {"type":"reply","id":<n>,"ok":false,"error":"<text>"}
//   <- {"type":"event","event":"<name>","payload":<json>}
// A wrong key closes the socket (policy violation); a wrong Origin or Host is
// refused with 403 before the upgrade. Local files the core admitted are
// GET <assets><percent-encoded path>[?size=<side>], the asset scheme's
// answers, with the same Host and Origin checks (and Sec-Fetch-Site, when the
// browser sends it, "same-origin").
//
// Under a flood: every connection counts as pending until its page shows the
// key, and at most base::pending_connection_cap() of them are open at once;
// the ones past that are closed unanswered, so idle connections never take
// every descriptor of the process. A connection that sends no complete request
// within the request time, first or between keep-alive requests, is closed.
// Failed accepts pause with base::AcceptBackoff and log one line a second.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/assets.hpp"
#include "platform/shell.hpp"

namespace platform::shell {

struct ServedOptions {
    std::uint16_t port = 0;  // 0: the system chooses
    AssetSet assets;
    // A page connection that has not authenticated by then is closed.
    std::chrono::milliseconds auth_timeout = std::chrono::seconds(10);
    // An HTTP connection that sends no complete request by then is closed.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
};

class ServedShell final : public Shell {
public:
    // Binds the listening socket; serving starts with run().
    static base::Result<std::unique_ptr<ServedShell>> start(const ServedOptions& options);
    ~ServedShell() override;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>": the only origin the page and the guard accept.
    std::string origin() const;
    // The address for the person, with the per-run key; print it once, never log it.
    std::string address() const;
    // The per-run key (64 hex digits), for scripts that drive the core.
    const std::string& key() const;

    void set_call_handler(CallHandler handler) override;
    void set_window_event_handler(std::function<void(WindowEvent&)> handler) override;
    void set_menu_handler(std::function<void(const std::string&)> handler) override;
    void set_stream_handler(StreamHandler handler) override;
    void set_asset_handler(StreamHandler handler) override;
    base::Result<void> emit(std::string_view event, const Json& payload,
                            std::optional<std::string_view> label = std::nullopt) override;
    void post(std::function<void()> work) override;
    std::vector<Monitor> monitors() override;
    base::Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
    base::Result<std::shared_ptr<Webview>> create_webview(Window& parent, const WebviewOptions& options) override;
    base::Result<std::shared_ptr<WebTab>> create_web_tab(Window& parent, const WebTabOptions& options) override;
    base::Result<void> set_menu(const Menu& menu) override;
    void show_dialog(const DialogOptions& options, DialogDone done) override;
    base::Result<void> write_clipboard(std::string_view text) override;
    void read_clipboard(ClipboardRead done) override;
    int run(std::function<void(RunEvent)> on_run_event) override;
    void quit(int exit_code = 0) override;

    struct Impl;

private:
    explicit ServedShell(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::shell
