#pragma once
// The one owner of the companion browser. Every "browser" the interface opens
// is a tab of a single shared browser process, started on demand and shut
// down with the last tab; a process that died is replaced when the next
// browser opens. One event loop consumes what the browser reports and hands
// extracted pages to the web-content store.
//
// Lock order where both are held: tabs before process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "velk_terminal/browser/process.hpp"
#include "velk_terminal/browser/types.hpp"

namespace velk_terminal::browser::manager {

// One browser the interface opened.
struct TabInfo {
    std::string id;
    std::optional<std::string> url;  // the address it was opened with, never updated
    std::int64_t created_at = 0;     // Unix seconds
    bool operator==(const TabInfo&) const = default;
};

// Stores a page the browser extracted (address, title, HTML) for the index,
// waiting as long as that takes.
using SaveWebContent =
    std::function<base::Result<void>(const std::string& url, const std::string& title, const std::string& html)>;

struct ManagerOptions {
    // Required wherever a browser can be opened: it is called for every extracted page.
    SaveWebContent save_web_content;
    const base::Clock* clock = &base::system_clock();
    std::function<process::ProcessResult<std::filesystem::path>()> locate = process::find_executable;
};

// The settings every BrowserInfo reports, whatever a browser was opened with.
types::BrowserConfig manager_config();

class BrowserManager {
public:
    // Starts nothing: no process, no thread.
    explicit BrowserManager(ManagerOptions options = {});
    // Kills a browser still running, unless someone holds the process.
    ~BrowserManager();
    BrowserManager(const BrowserManager&) = delete;
    BrowserManager& operator=(const BrowserManager&) = delete;

    void init() const;
    // Starts the event loop. Called once: a second call is a programming
    // error that ends the process.
    void start_event_loop();

    // Starts the browser process unless one runs (a running one keeps its
    // settings: only the url reaches it, as a new tab) and answers the new id.
    process::ProcessResult<std::string> create_browser(const types::BrowserConfig& config);
    process::ProcessResult<void> send_command(std::string_view id, const types::BrowserCommand& command);
    // Forgets the browser; the last one takes the process down with it.
    process::ProcessResult<void> close_browser(std::string_view id);
    std::vector<types::BrowserInfo> list_browsers() const;
    std::optional<types::BrowserInfo> get_browser_info(std::string_view id) const;
    // Forgets every browser and shuts the process down (up to about 4 s).
    process::ProcessResult<void> close_all();
    process::ProcessResult<void> shutdown_browser_process();

private:
    using Channel = std::pair<base::Sender<types::BrowserEvent>, base::Receiver<types::BrowserEvent>>;
    BrowserManager(ManagerOptions options, Channel channel);

    process::ProcessResult<void> ensure_browser_process(const types::BrowserConfig& config);
    // With the process's pid and status; the caller holds both locks.
    types::BrowserInfo info_of(const TabInfo& tab) const;

    const types::BrowserConfig config_;
    const ManagerOptions options_;
    base::BlockingPool blocking_{2};  // reaps killed browsers
    mutable std::shared_mutex process_lock_;
    std::unique_ptr<process::BrowserProcess> process_;
    mutable std::shared_mutex tabs_lock_;
    std::unordered_map<std::string, TabInfo> tabs_;
    std::mutex event_rx_lock_;
    std::optional<base::Receiver<types::BrowserEvent>> event_rx_;
    base::Sender<types::BrowserEvent> event_tx_;
    std::jthread event_loop_;  // stopped and joined first
};

}  // namespace velk_terminal::browser::manager
