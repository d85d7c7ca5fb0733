// korvex-reader: parses the person's files for the content engine, one
// request at a time from stdin, answers on stdout (see reader_pool.hpp).
// It limits its own address space first, so a hostile file can make it fail
// but never make it take the machine's memory.
//
//   korvex-reader --memory-limit=BYTES [--test-readers]

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "korvex/extractor/reader_pool.hpp"

namespace {

namespace pool = korvex::extractor::reader_pool;

bool limit(int resource, rlim_t bytes) {
    const rlimit value{bytes, bytes};
    return ::setrlimit(resource, &value) == 0;
}

// Parsers may write warnings; nobody reads them, and a full pipe must not
// stall the reader.
bool quiet_stderr() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return false;
    const bool moved = ::dup2(null, STDERR_FILENO) >= 0;
    ::close(null);
    return moved;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<rlim_t> memory_limit;
    bool test_readers = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        constexpr std::string_view memory_flag = "--memory-limit=";
        if (arg == "--test-readers") {
            test_readers = true;
        } else if (arg.starts_with(memory_flag)) {
            rlim_t bytes = 0;
            const auto digits = arg.substr(memory_flag.size());
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
            if (error != std::errc() || end != digits.data() + digits.size() || bytes == 0) return 2;
            memory_limit = bytes;
        } else {
            return 2;
        }
    }
    // Text recognition's runtime threads would each reserve a heap of 64 MiB
    // of address space and so meet the limit with little in use; a reader
    // reads one file at a time and needs few heaps.
    ::mallopt(M_ARENA_MAX, 2);
    if (!memory_limit || !limit(RLIMIT_AS, *memory_limit) || !limit(RLIMIT_CORE, 0) || !quiet_stderr()) return 2;

    std::vector<pool::ReaderEntry> table(pool::reader_table().begin(), pool::reader_table().end());
    if (test_readers) table.insert(table.end(), pool::test_reader_table().begin(), pool::test_reader_table().end());
    return pool::serve(STDIN_FILENO, STDOUT_FILENO, table);
}
