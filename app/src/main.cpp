// velk-terminal: the application.

#include <cstdio>
#include <string_view>
#include <vector>

#include "velk_terminal/startup/startup.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::printf("velk-terminal %s\n", VELK_VERSION);
        return 0;
    }
    const auto options = velk_terminal::startup::parse_arguments(arguments);
    if (!options) {
        std::fprintf(stderr, "velk-terminal: %s\n", options.error().c_str());
        return 2;
    }
    return velk_terminal::startup::run(*options);
}
