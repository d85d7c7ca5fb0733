#pragma once
// One application per data folder. The first start claims the folder with an
// exclusive flock on `instance.lock` inside it; the kernel drops the lock when
// the process ends, however it ends, so a crash never leaves the folder taken.
// Once its shell runs, the holder listens on `instance.sock` (0600, peers of
// the same user only, as the kernel reports them). A later start finds the
// lock taken, hands its request over that socket and ends without touching
// the databases: the holder brings its window forward, or in served mode
// answers with the address it serves at.
//
// One line each way, each at most frame_cap bytes with its newline:
//   request  "bring-forward\n"
//   answer   "brought-forward\n" | "serving <address>\n"
//
// A socket path longer than a Unix socket address holds moves to
// $XDG_RUNTIME_DIR, else to a private /tmp/velk-run-<uid>, named by a hash of
// the data folder, so both starts find the same one.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "platform/shell.hpp"
#include "velk_terminal/startup/summon.hpp"

namespace velk_terminal::instance {

inline constexpr std::size_t frame_cap = 1024;
// How long one connection may take, either side: a silent peer is dropped.
inline constexpr std::chrono::seconds answer_timeout{2};
// How long a later start waits for a holder that is still starting.
inline constexpr std::chrono::seconds default_patience{10};

// What the holder did for a later start.
struct Handoff {
    std::optional<std::string> served_address;  // none: it brought its window forward
    bool operator==(const Handoff&) const = default;
};

// Runs on the listener's thread for each request, so it must be quick: GUI
// work is posted, not waited for.
using Answer = std::function<Handoff()>;

// The desktop's answer summons the main window on the GUI thread; the served
// mode's is its address.
Answer answer_with(platform::shell::Shell& shell, summon::MainWindow main_window,
                   std::optional<std::string> served_address);

struct Places {
    std::filesystem::path lock;
    std::filesystem::path socket;
};

// The lock file in the data folder and the socket beside it, or in the
// fallback folder (created private) when too long there.
base::Result<Places> places_for(const std::filesystem::path& data_folder);

// Answers later starts until dropped; its thread is stopped and joined then.
// The socket file stays, found stale by the next holder.
class Listener {
public:
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

private:
    friend class FolderClaim;
    struct Running;
    explicit Listener(std::unique_ptr<Running> running);
    std::unique_ptr<Running> running_;
};

// The held lock; the folder is free again when it goes.
class FolderClaim {
public:
    const Places& places() const { return places_; }

    // Binds the socket, replacing a stale file (safe: only the lock's holder
    // binds there), and answers each later start with `answer`. Drop the
    // Listener before this claim and before whatever `answer` uses.
    base::Result<Listener> listen(Answer answer) const;

private:
    friend base::Result<std::variant<FolderClaim, Handoff>> claim(const std::filesystem::path&,
                                                                  std::chrono::milliseconds);
    FolderClaim(Places places, base::UniqueFd lock) : places_(std::move(places)), lock_(std::move(lock)) {}
    Places places_;
    base::UniqueFd lock_;
};

using Claim = std::variant<FolderClaim, Handoff>;

// Claims the folder, or hands the request to the instance holding it. A
// holder that does not answer yet (still starting) is asked again until
// `patience` passes, then this fails (timeout); a holder that ends meanwhile
// leaves the folder to this claim.
base::Result<Claim> claim(const std::filesystem::path& data_folder,
                          std::chrono::milliseconds patience = default_patience);

}  // namespace velk_terminal::instance
