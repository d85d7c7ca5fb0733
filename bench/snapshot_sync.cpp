// One device's catalogue end to end: export, encode, decode and apply of
// 10,000 (or the given number of) files with text and two 384-float vectors,
// at the text depth and the embeddings depth, in files/s, MB/s of document,
// peak resident size, and how long an apply holds the write lock (all of
// it: the apply takes the lock first). The peer is SQLite itself doing the
// same work with no document: the export's reads, then INSERT ... SELECT of
// the same rows from the attached source into an empty copy, in one
// transaction. The ratio is ours over the peer's whole time.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/heap.hpp"
#include "korvex/db/database.hpp"
#include "korvex/partition/apply.hpp"
#include "korvex/partition/export.hpp"
#include "korvex/partition/format.hpp"

namespace {

namespace format = korvex::partition::format;
namespace export_ = korvex::partition::export_;
namespace apply = korvex::partition::apply;
using base::sqlite::Connection;

constexpr std::string_view device = "0123456789abcdef0123456789abcdef";

template <class T>
T must(base::Result<T> result, std::string_view what) {
    if (!result) {
        fmt::print(stderr, "{}: {}\n", what, result.error().message);
        std::exit(1);
    }
    if constexpr (std::is_void_v<T>)
        return;
    else
        return std::move(*result);
}

Connection engine_db(const std::filesystem::path& path) {
    auto db = must(korvex::db::open_sync(path), "open");
    must(korvex::db::schema::init(db), "schema");
    return db;
}

void fill(Connection& db, std::size_t files) {
    auto transaction = must(db.begin_immediate(), "begin");
    must(db.execute("INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
                    "VALUES (?1, 'Desk', 'desktop', 'linux', 1, 1, 1)",
                    device),
         "device");
    must(db.execute("INSERT OR IGNORE INTO tag_defs (name, family, is_system, created_at) VALUES ('kind:receipt', "
                    "'kind', 1, 1)"),
         "tag");
    std::vector<std::uint8_t> vector(384 * 4);
    for (std::size_t i = 0; i < vector.size(); ++i) vector[i] = static_cast<std::uint8_t>(i * 37);
    std::string text;
    while (text.size() < 2'000) text += "A line of an ordinary document, with some words in it. ";
    for (std::size_t i = 0; i < files; ++i) {
        const std::string id = fmt::format("{:032x}", i);
        const std::string path = "/home/me/docs/" + id + ".txt";
        must(db.execute("INSERT INTO files (id, device_id, uri, path, filename, parent_dir, file_type, file_extension, "
                        "size_bytes, indexed_at, source) VALUES (?1, ?2, ?3, ?3, ?4, '/home/me/docs', 'document', "
                        "'txt', 2000, 5, 'auto_scan')",
                        id, device, path, id + ".txt"),
             "file");
        must(db.execute("INSERT INTO file_content (file_id, full_text, extraction_type, indexed_at) "
                        "VALUES (?1, ?2, 'txt_read', 5)",
                        id, text),
             "content");
        must(db.execute("INSERT INTO file_fields (file_id, key, value_num, confidence, extractor) "
                        "VALUES (?1, 'amount', 12.5, 0.9, 'receipt')",
                        id),
             "field");
        must(db.execute("INSERT INTO file_tags (file_id, tag_id, source, confidence, created_at) "
                        "SELECT ?1, id, 'system', 0.9, 6 FROM tag_defs WHERE name = 'kind:receipt'",
                        id),
             "file tag");
        for (const char* model : {"text-large", "text-small"})
            must(db.execute("INSERT INTO embeddings (file_id, model_name, model_version, vector, dimensions, use_case, "
                            "indexed_at) VALUES (?1, ?2, '1', ?3, 384, 'text', 7)",
                            id, model, vector),
                 "embedding");
    }
    must(transaction.commit(), "commit");
}

// Freed memory goes back to the system first, so a step's peak is its own.
void reset_peak() {
    base::heap::give_back_freed();
    std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(std::size_t files, export_::ExportDepth depth) {
    auto temp = must(base::PrivateTempDir::create(), "temp");
    auto source = engine_db(temp.path() / "source.db");
    fill(source, files);
    auto target = engine_db(temp.path() / "ours.db");
    auto copy = engine_db(temp.path() / "peer.db");

    reset_peak();
    const double rss_before = peak_mib();
    format::PartitionSnapshot snapshot;
    std::string document;
    const double exported =
        seconds([&] { snapshot = must(export_::export_partition(source, device, depth, 1), "export"); });
    const double encoded = seconds([&] { document = format::encode(snapshot); });
    snapshot = {};
    const double decoded = seconds([&] { snapshot = must(format::decode(base::byte_span(document)), "decode"); });
    const double applied = seconds([&] {
        must(apply::apply_snapshot(target, snapshot, {std::string(device), std::nullopt}), "apply");
    });
    const double rss = peak_mib() - rss_before;

    const bool vectors = depth == export_::ExportDepth::with_embeddings;
    const double peer = seconds([&] {
        must(copy.execute("ATTACH DATABASE ?1 AS src", (temp.path() / "source.db").string()), "attach");
        auto transaction = must(copy.begin_immediate(), "begin");
        must(copy.execute("INSERT OR IGNORE INTO tag_defs SELECT * FROM src.tag_defs"), "tag_defs");
        std::vector<std::string> steps = {
            "INSERT INTO devices SELECT * FROM src.devices WHERE id = ?1",
            "INSERT INTO files (id, device_id, uri, path, filename, parent_dir, file_type, file_extension, "
            "size_bytes, content_hash, hash_algorithm, created_at, modified_at, indexed_at, last_scanned_at, source) "
            "SELECT id, device_id, uri, path, filename, parent_dir, file_type, file_extension, size_bytes, "
            "content_hash, hash_algorithm, created_at, modified_at, indexed_at, last_scanned_at, source "
            "FROM src.files WHERE device_id = ?1 ORDER BY id",
            "INSERT INTO file_content (file_id, full_text, preview_text, doc_title, doc_author, extraction_type, "
            "ocr_engine, ocr_confidence, ocr_blocks, indexed_at) SELECT c.file_id, c.full_text, c.preview_text, "
            "c.doc_title, c.doc_author, c.extraction_type, c.ocr_engine, c.ocr_confidence, c.ocr_blocks, "
            "c.indexed_at FROM src.file_content c JOIN src.files f ON f.id = c.file_id WHERE f.device_id = ?1",
            "INSERT INTO file_fields SELECT x.* FROM src.file_fields x JOIN src.files f ON f.id = x.file_id "
            "WHERE f.device_id = ?1",
            "INSERT INTO file_tags SELECT x.* FROM src.file_tags x JOIN src.files f ON f.id = x.file_id "
            "WHERE f.device_id = ?1"};
        if (vectors)
            steps.push_back(
                "INSERT INTO embeddings SELECT x.* FROM src.embeddings x JOIN src.files f "
                "ON f.id = x.file_id WHERE f.device_id = ?1");
        for (const auto& sql : steps) must(copy.execute(sql, device), sql);
        must(transaction.commit(), "commit");
    });

    const double ours = exported + encoded + decoded + applied;
    const double mb = static_cast<double>(document.size()) / 1e6;
    fmt::print(
        "{:>7} {:>6} {:>9.1f} {:>9.0f} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.0f} {:>8.2f} {:>9.0f} {:>8.2f} {:>7.2f}\n",
        files, vectors ? "2" : "1", mb, static_cast<double>(files) / exported, mb / encoded, mb / decoded,
        static_cast<double>(files) / applied, rss, applied, static_cast<double>(files) / peer, ours, ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
    fmt::print("{:>7} {:>6} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>8} {:>9} {:>8} {:>7}\n", "files", "depth", "doc MB",
               "export/s", "enc MB/s", "dec MB/s", "apply/s", "peak MiB", "lock s", "peer/s", "ours s", "ratio");
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::stoul(argv[i]));
    if (counts.empty()) counts = {10'000};
    for (const auto files : counts)
        for (const auto depth : {export_::ExportDepth::with_text, export_::ExportDepth::with_embeddings})
            run(files, depth);
    return 0;
}
