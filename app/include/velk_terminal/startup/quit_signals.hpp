#pragma once
// SIGINT and SIGTERM as a quit: a stop from a terminal (served mode) or from
// the session ends the application as closing its window does, so readings
// under way are let go cleanly instead of counting as a crash. A second
// signal while the quit runs ends the process at once.

#include <functional>
#include <thread>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace velk_terminal::quit_signals {

class QuitSignals {
public:
    // `quit` runs on a thread of its own with the signal's number, once.
    // Handlers go back to the default at exec, so child programs are unchanged.
    static base::Result<QuitSignals> install(std::function<void(int)> quit);

    QuitSignals(QuitSignals&&) noexcept = default;
    QuitSignals& operator=(QuitSignals&&) = delete;
    // Puts the default actions back and stops the thread.
    ~QuitSignals();

private:
    QuitSignals() = default;

    base::UniqueFd wake_;  // the pipe's write end: the handler writes the signal, the drop a 0
    std::jthread listener_;
};

}  // namespace velk_terminal::quit_signals
