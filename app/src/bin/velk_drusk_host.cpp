// velk-drusk-host: started by a browser for the extension's native-messaging
// port; relays vault requests to the running application.

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "velk_terminal/browser_bridge/host.hpp"

int main() {
    // A browser that closes the port mid-answer must not kill us silently.
    std::signal(SIGPIPE, SIG_IGN);
    namespace host = velk_terminal::browser_bridge::host;
    host::FdReader input(STDIN_FILENO);
    host::FdWriter output(STDOUT_FILENO);
    if (auto served = host::serve(input, output, host::socket_path()); !served) {
        std::fprintf(stderr, "velk-drusk-host: %s\n", served.error().message.c_str());
        return 1;
    }
    return 0;
}
