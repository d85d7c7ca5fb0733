// Files per second of the extraction service's first pass over a mixed
// corpus (plain-text files, PDFs, zip archives holding both), with the CPU
// time and peak memory of the service's own process and of its reader
// processes; then recollindex over the same files, where it is installed.
// The corpus is read at a quarter, once and twice the size asked for, so
// that a pass whose cost grows faster than the corpus shows as falling
// files/s; "cores" is the CPU time of the process and its readers over the
// wall time, and "first batch s" the time until the first batch was kept.
// "velk fed" reads the same files as they are catalogued, each batch's ids
// sent at once as the cataloguer sends them, then one pass: the first index
// of a new folder, which should run as fast as the pass over a catalogue
// already written.
//
//   bench_extraction_pass [text_files pdfs archives]   (default 10000 1000 100)
//   bench_extraction_pass --folder DIR                  (every regular file under DIR, once)
//
// The reader program is found beside this build (build/korvex/korvex-reader)
// or named by VELK_KORVEX_READER.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "korvex/db/database.hpp"
#include "korvex/extractor/service.hpp"
#include "velk_testing/pdf_writer.hpp"

namespace {

namespace service = korvex::extractor::service;
using Clock = std::chrono::steady_clock;

std::filesystem::path reader_program() {
    if (const char* named = std::getenv("VELK_KORVEX_READER")) return named;
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return self.parent_path().parent_path() / "korvex" / "korvex-reader";
}

struct Usage {
    double cpu_seconds;
    long max_rss_kib;
};

Usage usage(int who) {
    rusage r{};
    ::getrusage(who, &r);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(r.ru_utime) + seconds(r.ru_stime), r.ru_maxrss};
}

std::string words(int seed, int count) {
    static const std::vector<std::string> vocabulary = {"ledger", "harbour", "quartz", "meadow", "invoice", "lantern",
                                                        "copper", "orchard", "signal", "velvet", "summit", "ribbon"};
    std::string out;
    for (int i = 0; i < count; ++i) out += vocabulary[static_cast<std::size_t>(seed * 7 + i * 13) % vocabulary.size()] + ' ';
    return out;
}

std::string pdf(int seed) {
    std::vector<velk_testing::PdfPageContent> pages;
    for (int page = 0; page < 3; ++page) {
        pages.push_back({velk_testing::pdf_text_content({words(seed + page, 12), words(seed * 3 + page, 12)}), ""});
    }
    return velk_testing::pdf_document(pages);
}

void put(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    if (!base::write_file_atomic(path, bytes)) throw std::runtime_error("cannot write " + path.string());
}

// The corpus on disk, and its paths.
std::vector<std::filesystem::path> make_corpus(const std::filesystem::path& root, int texts, int pdfs, int archives) {
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < texts; ++i) {
        paths.push_back(root / fmt::format("t{:02}", i % 50) / fmt::format("note{}.txt", i));
        put(paths.back(), words(i, 200));
    }
    for (int i = 0; i < pdfs; ++i) {
        paths.push_back(root / fmt::format("p{:02}", i % 20) / fmt::format("paper{}.pdf", i));
        put(paths.back(), pdf(i));
    }
    const auto staging = root.parent_path() / "staging";
    for (int i = 0; i < archives; ++i) {
        const auto inside = staging / std::to_string(i);
        for (int j = 0; j < 5; ++j) put(inside / fmt::format("member{}.txt", j), words(i + j, 150));
        put(inside / "report.pdf", pdf(i + 1000));
        paths.push_back(root / "archives" / fmt::format("bundle{}.zip", i));
        std::filesystem::create_directories(paths.back().parent_path());
        auto zipped = base::process::run({.program = "/usr/bin/bsdtar",
                                          .args = {"-a", "-cf", paths.back().string(), "-C", inside.string(), "."}});
        if (!zipped || !zipped->success()) throw std::runtime_error("bsdtar failed");
    }
    std::filesystem::remove_all(staging);
    return paths;
}

// The engine's database with this machine registered; answers its device id.
std::string registered(korvex::db::Connection& db) {
    (void)korvex::db::schema::init(db).value();
    const std::string device = base::uuid_v4_simple();
    (void)db.execute("INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
                     "VALUES (?1, 'bench', 'desktop', 'linux', 0, 0, 1)",
                     device)
        .value();
    return device;
}

// One transaction of catalogue rows; answers their ids.
std::vector<std::string> add_rows(korvex::db::Connection& db, const std::string& device,
                                  std::span<const std::filesystem::path> paths) {
    std::vector<std::string> ids;
    auto transaction = db.begin_immediate().value();
    for (const auto& path : paths) {
        ids.push_back(base::uuid_v4());
        (void)db
            .execute(
                "INSERT INTO files (id, device_id, uri, path, filename, file_type, file_extension, size_bytes, "
                "modified_at, indexed_at, last_scanned_at, source) "
                "VALUES (?1, ?2, ?3, ?3, ?4, 'other', ?5, ?6, 100, 0, 0, 'auto_scan')",
                ids.back(), device, path.string(), path.filename().string(), path.extension().string().substr(1),
                static_cast<std::int64_t>(std::filesystem::file_size(path)))
            .value();
    }
    (void)transaction.commit().value();
    return ids;
}

void catalogue(const std::filesystem::path& db_path, const std::vector<std::filesystem::path>& paths) {
    auto db = korvex::db::open_sync(db_path).value();
    (void)add_rows(db, registered(db), paths);
}

void row(std::string_view who, std::size_t files, double seconds, Usage own, Usage children,
         std::optional<double> first_batch) {
    fmt::print("{:<14} {:>7} {:>9.2f} {:>9.1f} {:>10.2f} {:>11.2f} {:>6.1f} {:>13} {:>12} {:>13}\n", who, files,
               seconds, files / seconds, own.cpu_seconds, children.cpu_seconds,
               (own.cpu_seconds + children.cpu_seconds) / seconds,
               first_batch ? fmt::format("{:.2f}", *first_batch) : std::string("-"), own.max_rss_kib,
               children.max_rss_kib);
}

// Each run's readers are reaped before the next starts, so the children's
// usage grows by exactly that run's.
void run_ours(const std::filesystem::path& db_path, std::size_t files) {
    auto options = service::application_options(reader_program());
    options.db_path = db_path;
    const Usage before = usage(RUSAGE_SELF);
    const Usage children_before = usage(RUSAGE_CHILDREN);
    const auto started = Clock::now();
    const auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
    double seconds = 0;
    std::optional<double> first_batch;
    {
        auto handle = service::start_extractor_configured(std::move(options));
        auto events = handle.subscribe();
        for (;;) {
            auto event = events.recv();
            if (!event) throw std::runtime_error("the service stopped");
            if (std::holds_alternative<service::Progress>(*event) && !first_batch) first_batch = since_start();
            if (const auto* done = std::get_if<service::Complete>(&*event)) {
                seconds = since_start();
                fmt::print("# pass: {} read, {} errors\n", done->processed, done->errors);
                break;
            }
            if (const auto* failed = std::get_if<service::Failed>(&*event)) throw std::runtime_error(failed->message);
        }
    }
    const Usage after = usage(RUSAGE_SELF);
    const Usage children = usage(RUSAGE_CHILDREN);
    row("velk", files, seconds, {after.cpu_seconds - before.cpu_seconds, after.max_rss_kib},
        {children.cpu_seconds - children_before.cpu_seconds, children.max_rss_kib}, first_batch);
}

// As the application meets a new folder: the service starts on an empty
// catalogue, then rows are written a batch at a time while it runs, each
// batch's ids sent for reading at once as the cataloguer sends them, and one
// pass asked for after the last. Timed until that pass completes.
void run_ours_fed(const std::filesystem::path& db_path, const std::vector<std::filesystem::path>& paths) {
    constexpr std::size_t catalogue_batch = 256;
    auto db = korvex::db::open_sync(db_path).value();
    const std::string device = registered(db);
    auto options = service::application_options(reader_program());
    options.db_path = db_path;
    const Usage before = usage(RUSAGE_SELF);
    const Usage children_before = usage(RUSAGE_CHILDREN);
    double seconds = 0;
    double catalogued = 0;
    {
        auto handle = service::start_extractor_configured(std::move(options));
        auto events = handle.subscribe();
        const auto complete = [&] {
            for (;;) {
                auto event = events.recv();
                if (!event) throw std::runtime_error("the service stopped");
                if (const auto* done = std::get_if<service::Complete>(&*event)) return *done;
                if (const auto* failed = std::get_if<service::Failed>(&*event))
                    throw std::runtime_error(failed->message);
            }
        };
        (void)complete();  // the pass over the empty catalogue it starts with
        const auto started = Clock::now();
        const auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
        for (std::size_t from = 0; from < paths.size(); from += catalogue_batch) {
            const auto batch = std::span(paths).subspan(from, std::min(catalogue_batch, paths.size() - from));
            for (auto& id : add_rows(db, device, batch)) {
                if (!handle.extract_file(std::move(id))) throw std::runtime_error("the service stopped");
            }
        }
        catalogued = since_start();
        if (!handle.run_pass(false)) throw std::runtime_error("the service stopped");
        const auto done = complete();
        seconds = since_start();
        fmt::print("# fed: catalogued in {:.2f} s; the pass after read {}, {} errors\n", catalogued, done.processed,
                   done.errors);
    }
    const Usage after = usage(RUSAGE_SELF);
    const Usage children = usage(RUSAGE_CHILDREN);
    row("velk fed", paths.size(), seconds, {after.cpu_seconds - before.cpu_seconds, after.max_rss_kib},
        {children.cpu_seconds - children_before.cpu_seconds, children.max_rss_kib}, std::nullopt);
}

void run_recoll(const std::filesystem::path& corpus, const std::filesystem::path& config, std::size_t files) {
    const std::filesystem::path program = "/usr/bin/recollindex";
    if (!std::filesystem::exists(program)) {
        fmt::print("# recollindex not installed: no comparison\n");
        return;
    }
    put(config / "recoll.conf", "topdirs = " + corpus.string() + "\n");
    const Usage before = usage(RUSAGE_CHILDREN);
    const auto started = Clock::now();
    auto indexed = base::process::run(
        {.program = program, .args = {"-c", config.string(), "-z"}, .time_limit = std::chrono::hours(1)});
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!indexed || !indexed->success()) {
        fmt::print("# recollindex failed: {}\n", indexed ? indexed->stderr_data.substr(0, 300) : indexed.error().message);
        return;
    }
    const Usage after = usage(RUSAGE_CHILDREN);
    row("recollindex", files, seconds, {0, 0}, {after.cpu_seconds - before.cpu_seconds, after.max_rss_kib},
        std::nullopt);
}

int arg(char** argv, int argc, int index, int fallback) { return argc > index ? std::atoi(argv[index]) : fallback; }

}  // namespace

// The regular files under `folder`, as a real catalogue would list them.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && !entry.is_symlink() && entry.path().has_extension()) {
            paths.push_back(entry.path());
        }
    }
    return paths;
}

void print_header() {
    fmt::print("{:<14} {:>7} {:>9} {:>9} {:>10} {:>11} {:>6} {:>13} {:>12} {:>13}\n", "indexer", "files", "wall s",
               "files/s", "own cpu s", "child cpu s", "cores", "first batch s", "own rss KiB", "child rss KiB");
}

int run_folder(const std::filesystem::path& folder) {
    const auto temp = base::PrivateTempDir::create().value();
    const auto paths = files_under(folder);
    catalogue(temp.path() / "korvex.db", paths);
    fmt::print("# {}: {} files\n", folder.string(), paths.size());
    print_header();
    run_ours(temp.path() / "korvex.db", paths.size());
    run_ours_fed(temp.path() / "fed.db", paths);
    run_recoll(folder, temp.path() / "recoll", paths.size());
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--folder") {
        try {
            return run_folder(argv[2]);
        } catch (const std::exception& error) {
            fmt::print(stderr, "bench_extraction_pass: {}\n", error.what());
            return 1;
        }
    }
    const int texts = arg(argv, argc, 1, 10'000);
    const int pdfs = arg(argv, argc, 2, 1'000);
    const int archives = arg(argv, argc, 3, 100);
    try {
        print_header();
        for (const auto& [numerator, denominator] : {std::pair{1, 4}, std::pair{1, 1}, std::pair{2, 1}}) {
            const auto scaled = [&](int count) { return count * numerator / denominator; };
            const auto temp = base::PrivateTempDir::create().value();
            const auto corpus = temp.path() / "corpus";
            const auto paths = make_corpus(corpus, scaled(texts), scaled(pdfs), scaled(archives));
            catalogue(temp.path() / "korvex.db", paths);
            fmt::print("# {} text files, {} PDFs, {} zip archives (5 texts and a PDF each)\n", scaled(texts),
                       scaled(pdfs), scaled(archives));
            run_ours(temp.path() / "korvex.db", paths.size());
            run_ours_fed(temp.path() / "fed.db", paths);
            run_recoll(corpus, temp.path() / "recoll", paths.size());
        }
    } catch (const std::exception& error) {
        fmt::print(stderr, "bench_extraction_pass: {}\n", error.what());
        return 1;
    }
    return 0;
}
