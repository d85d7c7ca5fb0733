#pragma once
// The one application-wide value: start-up builds it, fills it with the
// engine's service handles and hands it to the shell; every command that
// needs a service, the menu language or the service bus's port and token reads
// it from there. It lives until the process ends.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "velk_terminal/core/db.hpp"

// The services the slots hold are defined by their own modules; a slot only
// shares them.
namespace korvex::extractor::service { class ExtractorHandle; }
namespace korvex::embed::service { class EmbedHandle; }
namespace korvex::vector::service { class VectorService; }
namespace korvex::recognition { class OcrHandle; }
namespace korvex::enricher::service { class EnricherHandle; }
namespace korvex::search::service { class SearchService; }
namespace korvex::scanner::service { class ScannerHandle; }
namespace velk_terminal::browser::manager { class BrowserManager; }
namespace velk_terminal::webviews::manager { class WebviewManager; }

namespace velk_terminal {

// A value shared by reference count behind a lock. `Lock` is std::mutex for a
// slot only ever copied out, std::shared_mutex where many readers meet one
// writer at start-up. A clone taken out stays valid after the lock is gone.
template <class T, class Lock = std::shared_mutex>
class Slot {
public:
    Slot() = default;
    explicit Slot(std::shared_ptr<T> value) : value_(std::move(value)) {}

    // Null while the service has not started.
    std::shared_ptr<T> get() const {
        if constexpr (std::is_same_v<Lock, std::shared_mutex>) {
            std::shared_lock lock(lock_);
            return value_;
        } else {
            std::lock_guard lock(lock_);
            return value_;
        }
    }

    void set(std::shared_ptr<T> value) {
        std::shared_ptr<T> previous;
        {
            std::lock_guard lock(lock_);
            previous = std::exchange(value_, std::move(value));
        }
        // `previous` goes here, outside the lock, in case its end takes time.
    }

private:
    mutable Lock lock_;
    std::shared_ptr<T> value_;
};

// The local service bus's secret: 64 lower-case hex digits drawn anew each run.
using ServiceToken = std::string;

class AppState {
public:
    // Brings the process's velk.db forward (again; start-up did it first) and
    // draws the token. Errors are fatal to start-up: "Failed to initialize
    // Database: ...", or one naming the random source.
    static base::Result<std::shared_ptr<AppState>> create();
    // The same over a given database, for tests and tools.
    static base::Result<std::shared_ptr<AppState>> create(db::AppDatabase& database);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The child webviews of the main window; the setup step creates "main".
    Slot<webviews::manager::WebviewManager, std::mutex> webviews;
    Slot<korvex::extractor::service::ExtractorHandle, std::mutex> extractor;
    Slot<korvex::embed::service::EmbedHandle, std::mutex> embedder;
    Slot<korvex::vector::service::VectorService> vectors;
    Slot<korvex::recognition::OcrHandle> ocr;
    Slot<korvex::enricher::service::EnricherHandle> enricher;
    // Wakes the fleet-sync thread; set when that thread starts.
    Slot<base::Sender<std::monostate>, std::mutex> fleet_signal;
    Slot<korvex::search::service::SearchService> search;
    Slot<korvex::scanner::service::ScannerHandle> scanner;
    Slot<browser::manager::BrowserManager> browsers;

    std::string menu_language() const;
    void set_menu_language(std::string language);

    const ServiceToken& token() const { return token_; }

    // 0 until the service bus listens, and for good when it could not bind.
    std::uint16_t service_port() const;
    void set_service_port(std::uint16_t port);

private:
    explicit AppState(ServiceToken token) : token_(std::move(token)) {}
    static std::shared_ptr<AppState> with_token(ServiceToken token);

    mutable std::shared_mutex menu_lock_;
    std::string menu_language_ = "en";
    const ServiceToken token_;
    mutable std::shared_mutex port_lock_;
    std::uint16_t service_port_ = 0;
};

// 32 bytes of the system's secure random source as 64 lower-case hex digits.
base::Result<ServiceToken> new_service_token();

}  // namespace velk_terminal
