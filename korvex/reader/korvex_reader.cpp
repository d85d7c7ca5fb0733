// korvex-reader: parses the person's files for the content engine, one
// request at a time from stdin, answers on stdout (see reader_pool.hpp).
// It limits its own address space first, so a hostile file can make it fail
// but never make it take the machine's memory.
//
// With --engine-threads, text recognition's engines keep to that many
// threads: several readers recognise at once and share the cores.
//
//   korvex-reader --memory-limit=BYTES [--engine-threads=N] [--test-readers]

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/extractor/reader_pool.hpp"
#include "korvex/ort_env.hpp"

namespace {

namespace pool = korvex::extractor::reader_pool;

// The positive count after `flag` in `arg`.
std::optional<rlim_t> count_after(std::string_view arg, std::string_view flag) {
    rlim_t count = 0;
    const auto digits = arg.substr(flag.size());
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc() || end != digits.data() + digits.size() || count == 0) return std::nullopt;
    return count;
}

// tesseract's OpenMP (in the helper, which inherits this environment) and
// ONNX Runtime's pools, made now with spinning off, keep to `threads`.
bool limit_engine_threads(rlim_t threads) {
    if (threads > 1024) return false;
    const std::string count = std::to_string(threads);
    if (::setenv("OMP_THREAD_LIMIT", count.c_str(), 1) != 0) return false;
    return korvex::ort_env::commit_global_thread_pools(static_cast<int>(threads), 1).has_value();
}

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
    std::optional<rlim_t> engine_threads;
    bool test_readers = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        constexpr std::string_view memory_flag = "--memory-limit=";
        constexpr std::string_view threads_flag = "--engine-threads=";
        if (arg == "--test-readers") {
            test_readers = true;
        } else if (arg.starts_with(memory_flag)) {
            memory_limit = count_after(arg, memory_flag);
            if (!memory_limit) return 2;
        } else if (arg.starts_with(threads_flag)) {
            engine_threads = count_after(arg, threads_flag);
            if (!engine_threads) return 2;
        } else {
            return 2;
        }
    }
    // Text recognition's runtime threads would each reserve a heap of 64 MiB
    // of address space and so meet the limit with little in use; a reader
    // reads one file at a time and needs few heaps.
    ::mallopt(M_ARENA_MAX, 2);
    if (!memory_limit || !limit(RLIMIT_AS, *memory_limit) || !limit(RLIMIT_CORE, 0) || !quiet_stderr()) return 2;
    if (engine_threads && !limit_engine_threads(*engine_threads)) return 2;

    std::vector<pool::ReaderEntry> table(pool::reader_table().begin(), pool::reader_table().end());
    if (test_readers) table.insert(table.end(), pool::test_reader_table().begin(), pool::test_reader_table().end());
    return pool::serve(STDIN_FILENO, STDOUT_FILENO, table);
}
