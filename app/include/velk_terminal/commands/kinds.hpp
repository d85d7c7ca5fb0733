#pragma once
// The files view's document kinds: every kind with its count, one paper's
// kinds, keeping a paper in a kind (named by the person, made when new) and
// turning it away. Every change wakes one re-matching worker that folds the
// requests made meanwhile into its next pass, so changes in a row cost one
// pass over the library, and a pass ends once every paper of this device was
// handled once, even if some keep waiting.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::kinds {

using base::sqlite::Connection;
using OpenDb = std::function<base::Result<Connection>()>;

inline constexpr std::uint64_t match_batch = 512;

class Rematcher {
public:
    explicit Rematcher(OpenDb open_rw);
    ~Rematcher();
    Rematcher(const Rematcher&) = delete;
    Rematcher& operator=(const Rematcher&) = delete;

    // Returns at once; the worker runs a pass soon.
    void request();
    // Passes finished since the start, for tests.
    std::uint64_t passes() const;
    // Blocks until no pass is asked for or running.
    void wait_idle() const;

private:
    void run(std::stop_token stop);
    void pass();

    OpenDb open_rw_;
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    bool asked_ = false;
    bool running_ = false;
    std::uint64_t passes_ = 0;
    std::jthread worker_;  // last: joined first
};

// A name's vector, or none while the models are loading.
using Embed = std::function<std::optional<base::Result<std::vector<float>>>(const std::string& words)>;

struct Services {
    OpenDb open_ro;
    OpenDb open_rw;
    Embed embed;
    std::shared_ptr<Rematcher> rematcher;
};

// Installs list_kinds, file_kinds, keep_in_kind and turn_away_from_kind.
base::Result<void> register_kinds_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::kinds
