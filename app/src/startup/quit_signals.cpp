#include "velk_terminal/startup/quit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

namespace velk_terminal::quit_signals {
namespace {

constexpr std::array quit_numbers = {SIGINT, SIGTERM};

// A handler can only reach globals; one set of handlers per process.
std::atomic<int> wake_fd{-1};

extern "C" void on_quit_signal(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    (void)::write(wake_fd.load(), &byte, 1);
    errno = saved;
}

void restore_defaults() {
    for (const int number : quit_numbers) ::signal(number, SIG_DFL);
}

}  // namespace

base::Result<QuitSignals> QuitSignals::install(std::function<void(int)> quit) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(base::errno_error("quit signals: pipe", "", errno));
    base::UniqueFd read_end(ends[0]);
    base::UniqueFd write_end(ends[1]);
    int expected = -1;
    if (!wake_fd.compare_exchange_strong(expected, write_end.get())) {
        return base::fail(base::ErrorKind::invalid_input, "quit signals: already installed");
    }
    QuitSignals installed;
    installed.wake_ = std::move(write_end);
    // Reads until the drop's 0, so the pipe stays open for it.
    installed.listener_ = std::jthread([read_end = std::move(read_end), quit = std::move(quit)] {
        bool quitting = false;
        for (;;) {
            unsigned char number = 0;
            const ssize_t got = ::read(read_end.get(), &number, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got != 1 || number == 0) return;
            if (!std::exchange(quitting, true)) quit(number);
        }
    });
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    // The next one, while the quit runs, takes the default action: it ends the process.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigemptyset(&action.sa_mask);
    for (const int number : quit_numbers) ::sigaction(number, &action, nullptr);
    return installed;
}

QuitSignals::~QuitSignals() {
    if (!listener_.joinable()) return;  // moved from
    restore_defaults();
    wake_fd.store(-1);
    const unsigned char stop = 0;
    (void)::write(wake_.get(), &stop, 1);
    listener_.join();
}

}  // namespace velk_terminal::quit_signals
