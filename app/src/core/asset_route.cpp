/*
 * Answers the shell's asset requests on a task pool, using one process-wide scope and a
 * thumbnailer backed by reader workers. The workers start with the first thumbnail asked for, not
 * when the thumbnailer is made.
 */
#include "velk_terminal/core/asset_route.hpp"

#include <memory>
#include <mutex>

#include "korvex/extractor/reader_pool.hpp"

namespace velk_terminal::asset_route {
namespace {

namespace pool = korvex::extractor::reader_pool;

constexpr std::size_t reader_memory = std::size_t{1} << 30;
constexpr std::chrono::seconds reader_time_limit{30};

}  // namespace

platform::asset_scope::Scope& scope() {
    static platform::asset_scope::Scope admitted;
    return admitted;
}

platform::asset_scope::Thumbnailer reader_thumbnails(std::filesystem::path reader_program) {
    struct Readers {
        std::filesystem::path program;
        std::mutex lock;
        std::unique_ptr<pool::ReaderPool> started;
    };
    // Shared, so copies of the returned callable use the same lock and the same reader pool.
    auto readers = std::make_shared<Readers>();
    readers->program = std::move(reader_program);
    return [readers](const std::filesystem::path& file, std::uint32_t side) -> base::Result<std::string> {
        pool::ReaderPool* running = nullptr;
        {
            std::lock_guard held(readers->lock);
            if (!readers->started) {
                auto made = pool::ReaderPool::start({.program = readers->program,
                                                     .workers = 2,
                                                     .memory_limit_bytes = reader_memory,
                                                     .time_limit = reader_time_limit});
                // A failed start leaves `started` empty, so the next thumbnail tries again.
                if (!made) return base::failed(made);
                readers->started = std::move(*made);
            }
            // The lock covers only the start; reading happens outside it, so one slow file does
            // not hold up other callers. The raw pointer stays valid because `started` is never
            // replaced and the callable keeps `readers` alive.
            running = readers->started.get();
        }
        auto read = running->read({.reader = "thumbnail", .path = file, .side = side});
        if (!read) return base::failed(read);
        return std::move(read->text);
    };
}

// `pool` is captured by reference and must outlive the installed handler. `thumbnails` is copied
// into each task, as the handler may run many times.
void install(platform::shell::Shell& shell, base::TaskPool& pool, platform::asset_scope::Thumbnailer thumbnails) {
    shell.set_asset_handler([&pool, thumbnails = std::move(thumbnails)](platform::shell::StreamRequest request,
                                                                       platform::shell::StreamResponder respond) {
        pool.spawn([request = std::move(request), respond = std::move(respond), thumbnails]() mutable {
            respond(platform::asset_scope::answer(scope(), request, thumbnails));
        });
    });
}

}  // namespace velk_terminal::asset_route
