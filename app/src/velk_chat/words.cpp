/*
 * Holds one process-wide language choice, English until it is set, behind a reader-writer lock so
 * that threads can read it together.
 */
#include "velk_terminal/velk_chat/words.hpp"

#include <mutex>
#include <shared_mutex>

namespace velk_terminal::velk_chat::words {
namespace {

struct Chosen {
    std::shared_mutex lock;
    Language language = Language::english;
};

// A function-local static is built once, on first use, even when threads race.
Chosen& chosen() {
    static Chosen current;
    return current;
}

}  // namespace

Language language() {
    auto& current = chosen();
    std::shared_lock lock(current.lock);
    return current.language;
}

void set_language(Language language) {
    auto& current = chosen();
    std::unique_lock lock(current.lock);
    current.language = language;
}

}  // namespace velk_terminal::velk_chat::words
