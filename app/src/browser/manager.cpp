#include "velk_terminal/browser/manager.hpp"

#include <cstdlib>
#include <system_error>
#include <variant>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace velk_terminal::browser::manager {
namespace {

using process::ProcessError;
using process::ProcessResult;
using types::BrowserEvent;

constexpr std::string_view log_target = "velk_terminal::browser::manager";

void handle_event(const BrowserEvent& event, const SaveWebContent& save) {
    if (const auto* exited = std::get_if<types::event::Exited>(&event)) {
        base::log::info(log_target, "Browser process exited with code: {}", exited->code);
    } else if (const auto* page = std::get_if<types::event::ContentExtracted>(&event)) {
        const auto host = types::host_for_log(page->url);
        base::log::info(log_target, "🌐 Content extracted from {}, saving to archive...", host);
        if (auto saved = save(page->url, page->title, page->html); saved) {
            base::log::info(log_target, "✅ Web content saved successfully: {}", host);
        } else {
            base::log::error(log_target, "❌ Failed to save web content: {}", saved.error().message);
        }
    }
}

// One event at a time, in arrival order: a slow save holds the rest in the
// channel. Nothing goes on to the interface.
void run_event_loop(std::stop_token stop, base::Receiver<BrowserEvent> events, SaveWebContent save) {
    base::log::info(log_target, "Browser event loop started");
    while (auto event = events.recv(stop)) handle_event(*event, save);
    base::log::warn(log_target, "Browser event loop ended");
}

}  // namespace

types::BrowserConfig manager_config() { return types::extracting_browser(std::nullopt, true, std::nullopt); }

BrowserManager::BrowserManager(ManagerOptions options)
    : BrowserManager(std::move(options), base::unbounded_channel<BrowserEvent>()) {}

BrowserManager::BrowserManager(ManagerOptions options, Channel channel)
    : config_(manager_config()),
      options_(std::move(options)),
      event_rx_(std::move(channel.second)),
      event_tx_(std::move(channel.first)) {}

BrowserManager::~BrowserManager() {
    base::log::info(log_target, "BrowserManager dropping - cleaning up browser process...");
    if (std::unique_lock lock(process_lock_, std::try_to_lock); lock.owns_lock()) {
        if (process_) {
            base::log::info(log_target, "Killing browser process during manager cleanup");
            process_->force_kill();
        }
    } else {
        base::log::warn(log_target, "Could not acquire process lock during Drop - process may leak!");
    }
    base::log::info(log_target, "BrowserManager dropped");
}

void BrowserManager::init() const {
    base::log::info(log_target, "Initializing browser manager...");
    base::log::info(log_target, "Browser manager initialized");
}

void BrowserManager::start_event_loop() {
    const std::lock_guard lock(event_rx_lock_);
    if (!event_rx_) {
        base::log::error(log_target, "Event loop already started");
        std::abort();
    }
    try {
        event_loop_ = std::jthread(run_event_loop, std::move(*event_rx_), options_.save_web_content);
    } catch (const std::system_error& error) {
        base::log::error(log_target, "Browser event loop could not start: {}", error.what());
    }
    event_rx_.reset();
}

ProcessResult<std::string> BrowserManager::create_browser(const types::BrowserConfig& config) {
    auto id = base::uuid_v4();
    base::log::info(log_target, "📑 Opening new tab: {}", id);
    if (auto ensured = ensure_browser_process(config); !ensured) return std::unexpected(std::move(ensured.error()));
    {
        const std::unique_lock tabs(tabs_lock_);
        tabs_.insert_or_assign(id, TabInfo{id, config.url, base::unix_seconds()});
    }
    if (config.url) {
        if (auto sent = send_command(id, types::command::CreateTab{id, *config.url}); !sent)
            return std::unexpected(std::move(sent.error()));
    }
    base::log::info(log_target, "✅ Tab opened: {} (URL: {})", id, types::debug_url(config.url));
    return id;
}

ProcessResult<void> BrowserManager::ensure_browser_process(const types::BrowserConfig& config) {
    const std::unique_lock lock(process_lock_);
    if (process_ && process_->is_running()) return {};
    if (process_) base::log::warn(log_target, "Browser process died, restarting...");
    base::log::info(log_target, "Starting browser process...");
    auto fresh = std::make_unique<process::BrowserProcess>(
        config, event_tx_, process::ProcessContext{blocking_, *options_.clock, options_.locate});
    const auto pid = fresh->spawn();
    if (!pid) return std::unexpected(pid.error());
    process_ = std::move(fresh);
    base::log::info(log_target, "Browser process started with PID: {}", *pid);
    return {};
}

ProcessResult<void> BrowserManager::send_command(std::string_view id, const types::BrowserCommand& command) {
    base::log::info(log_target, "📤 Sending command to tab {}: {}", id, types::debug_text(command));
    {
        const std::shared_lock tabs(tabs_lock_);
        if (!tabs_.contains(std::string(id))) return std::unexpected(ProcessError::tab_not_found(std::string(id)));
    }
    const std::unique_lock lock(process_lock_);
    if (!process_) return std::unexpected(ProcessError::not_running());
    return process_->send_command(command);
}

ProcessResult<void> BrowserManager::close_browser(std::string_view id) {
    base::log::info(log_target, "Closing browser (tab): {}", id);
    std::unique_lock tabs(tabs_lock_);
    if (tabs_.erase(std::string(id)) == 0) return std::unexpected(ProcessError::not_running());
    base::log::info(log_target, "Browser (tab) closed: {}", id);
    if (!tabs_.empty()) return {};
    base::log::info(log_target, "No more tabs, shutting down browser process");
    tabs.unlock();
    return shutdown_browser_process();
}

types::BrowserInfo BrowserManager::info_of(const TabInfo& tab) const {
    const auto pid = process_ ? process_->pid() : std::nullopt;
    const auto status = process_ ? process_->status() : types::BrowserStatus::idle;
    return types::BrowserInfo{tab.id, pid, status, config_, tab.url, tab.created_at};
}

std::vector<types::BrowserInfo> BrowserManager::list_browsers() const {
    const std::shared_lock tabs(tabs_lock_);
    const std::shared_lock lock(process_lock_);
    std::vector<types::BrowserInfo> out;
    out.reserve(tabs_.size());
    for (const auto& [id, tab] : tabs_) out.push_back(info_of(tab));
    return out;
}

std::optional<types::BrowserInfo> BrowserManager::get_browser_info(std::string_view id) const {
    const std::shared_lock tabs(tabs_lock_);
    const std::shared_lock lock(process_lock_);
    const auto tab = tabs_.find(std::string(id));
    if (tab == tabs_.end()) return std::nullopt;
    return info_of(tab->second);
}

ProcessResult<void> BrowserManager::close_all() {
    base::log::info(log_target, "Closing all browsers...");
    {
        const std::unique_lock tabs(tabs_lock_);
        tabs_.clear();
    }
    auto closed = shutdown_browser_process();
    if (closed) base::log::info(log_target, "All browsers closed");
    return closed;
}

ProcessResult<void> BrowserManager::shutdown_browser_process() {
    // Held to the end: every other use of the process waits for the shutdown.
    const std::unique_lock lock(process_lock_);
    const auto taken = std::move(process_);
    if (!taken) return {};
    return taken->shutdown();
}

}  // namespace velk_terminal::browser::manager
