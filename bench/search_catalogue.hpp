#pragma once
// A catalogue of 100,000 files whose texts follow a Zipf law over an English
// vocabulary, as real prose does, for the search benchmarks; and a timing
// loop that reports p50 and p99 latency in microseconds besides the mean.
//
// The catalogue is built once into $VELK_BENCH_CACHE (else ~/.cache/velk-bench)
// and reused, brought forward to the current schema on first use; delete the
// folder to build it again. With recoll installed the
// texts are also written out as files and indexed by recoll.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/process.hpp"
#include "korvex/db/database.hpp"
#include "velk_text/rule.hpp"

namespace velk_bench {

namespace fs = std::filesystem;
inline constexpr int catalogue_files = 100'000;
inline const fs::path word_list = "/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt";
inline const fs::path recollindex = "/usr/bin/recollindex";
inline const fs::path recollq = "/usr/bin/recollq";

inline fs::path cache_dir() {
    if (const char* dir = std::getenv("VELK_BENCH_CACHE")) return fs::path(dir) / "search_core-v1";
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/tmp") / ".cache" / "velk-bench" / "search_core-v1";
}

inline std::vector<std::string> vocabulary() {
    std::vector<std::string> words;
    std::ifstream in(word_list);
    for (std::string word; std::getline(in, word);) {
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

// Words drawn by rank with probability ~ 1 / rank^1.07.
class Zipf {
public:
    explicit Zipf(std::size_t n) {
        double sum = 0;
        for (std::size_t r = 1; r <= n; ++r) cdf_.push_back(sum += 1.0 / std::pow(static_cast<double>(r), 1.07));
        for (auto& c : cdf_) c /= sum;
    }
    std::size_t operator()(std::mt19937_64& random) const {
        const double u = std::uniform_real_distribution<double>(0, 1)(random);
        return static_cast<std::size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
    }

private:
    std::vector<double> cdf_;
};

struct Document {
    std::string id, folder, name, text;
};

inline Document document(int i, const std::vector<std::string>& words, const Zipf& zipf, std::mt19937_64& random) {
    static const std::array<std::string_view, 6> extensions{"txt", "md", "pdf", "docx", "eml", "html"};
    const auto word = [&] { return words[zipf(random)]; };
    const auto uniform = [&] { return words[random() % words.size()]; };
    Document doc;
    doc.id = fmt::format("{:032x}", static_cast<std::uint64_t>(i) * 2654435761u);
    doc.folder = fmt::format("/home/u/{}/{}", std::array{"Documents", "Projects", "Downloads", "Mail"}[i % 4],
                             uniform());
    doc.name = fmt::format("{}-{}-{}.{}", uniform(), word(), i, extensions[random() % extensions.size()]);
    const int length = 40 + static_cast<int>(random() % 260);
    for (int w = 0; w < length; ++w) {
        doc.text += word();
        doc.text += (w % 14 == 13) ? ". " : " ";
    }
    return doc;
}

inline bool build(const fs::path& dir, bool with_corpus) {
    const auto words = vocabulary();
    if (words.empty()) return false;
    const Zipf zipf(words.size());
    std::mt19937_64 random(20261217);
    fs::create_directories(dir);
    auto db = korvex::db::open_sync(dir / "korvex.db");
    if (!db || !korvex::db::schema::init(*db)) return false;
    auto transaction = db->begin_immediate();
    if (!transaction) return false;
    (void)db->execute("INSERT INTO devices VALUES ('d', 'this machine', 'desktop', 'linux', 1, 1, NULL, 1)");
    for (int i = 0; i < catalogue_files; ++i) {
        const Document doc = document(i, words, zipf, random);
        const std::string path = doc.folder + "/" + doc.name;
        (void)db->execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, size_bytes, "
                          "indexed_at, source) VALUES (?1, 'd', ?2, ?2, ?3, 'other', ?4, 1, 'auto_scan')",
                          doc.id, path, doc.name, static_cast<std::int64_t>(doc.text.size()));
        (void)db->execute("INSERT INTO file_content (file_id, full_text, extraction_type, indexed_at) "
                          "VALUES (?1, ?2, 'txt_read', 1)",
                          doc.id, doc.text);
        (void)db->execute("INSERT INTO file_content_fts (rowid, full_text) VALUES (?1, ?2)", db->last_insert_rowid(),
                          velk_text::segment(doc.text));
        if (with_corpus) {
            const fs::path file = dir / "corpus" / doc.folder.substr(1) / (doc.name + ".txt");
            fs::create_directories(file.parent_path());
            std::ofstream(file) << doc.text;
        }
    }
    return transaction->commit().has_value();
}

inline bool recoll_here() { return fs::exists(recollindex) && fs::exists(recollq); }

inline bool index_with_recoll(const fs::path& dir) {
    const fs::path conf = dir / "recoll";
    fs::create_directories(conf);
    std::ofstream(conf / "recoll.conf") << "topdirs = " << (dir / "corpus").string() << "\nnoaspell = 1\n"
                                        << "loglevel = 1\nidxflushmb = 50\n";
    auto indexed = base::process::run({.program = recollindex, .args = {"-c", conf.string(), "-z"},
                                       .time_limit = std::chrono::minutes(60)});
    return indexed && indexed->success();
}

// The catalogue, built on first use.
inline const fs::path& catalogue() {
    static const fs::path dir = [] {
        const fs::path at = cache_dir();
        if (!fs::exists(at / "ready")) {
            fs::remove_all(at);
            const bool recoll = recoll_here();
            if (!build(at, recoll) || (recoll && !index_with_recoll(at))) {
                fmt::print(stderr, "search_core: could not build the catalogue in {}\n", at.string());
                std::exit(1);
            }
            std::ofstream(at / "ready") << "1\n";
        }
        // A catalogue built by an older program gets what the schema added, as every open of it does.
        auto db = korvex::db::open_sync(at / "korvex.db");
        if (!db || !korvex::db::schema::init(*db)) {
            fmt::print(stderr, "search_core: could not bring the catalogue in {} forward\n", at.string());
            std::exit(1);
        }
        return at;
    }();
    return dir;
}

// Questions of one to three words: common, middling and rare words of the
// same vocabulary, and a file-name-like one.
inline const std::vector<std::string>& questions() {
    static const std::vector<std::string> list = [] {
        const auto words = vocabulary();
        const auto w = [&](std::size_t rank) { return words.at(rank); };
        return std::vector<std::string>{
            w(3),
            w(40) + " " + w(900),
            w(150) + " " + w(1500),
            w(2000),
            w(7) + " " + w(60) + " " + w(700),
            "the " + w(300) + " of " + w(1200),
            w(500) + "-" + w(20),
            w(1000) + " " + w(1001),
        };
    }();
    return list;
}

// Runs one question per iteration, round robin, and reports percentiles.
// The catalogue is made (or found) before the clock starts.
template <class F>
void timed(benchmark::State& state, F&& ask) {
    (void)catalogue();
    (void)questions();
    std::vector<double> micros;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!ask(questions()[i++ % questions().size()])) {
            state.SkipWithError("query failed");
            return;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * static_cast<double>(micros.size())))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

}  // namespace velk_bench
