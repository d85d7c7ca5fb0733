#include <fmt/core.h>

int main() {
    fmt::print("velk-terminal {}\n", VELK_VERSION);
    return 0;
}
