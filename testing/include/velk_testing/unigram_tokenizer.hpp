#pragma once
// A real Unigram tokenizer for tokenizer tests and benchmarks: spm_train
// (from Debian's spm tools) trains a small model on generated Latin and CJK
// text with the nmt_nfkc rules, and korvex/tests/vector/
// make_unigram_tokenizer.py writes its tokenizer.json the way the XLM-R
// family's files are laid out. spm_encode on the same model is the oracle.
// Made once per program, in a private folder that goes with it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/support.hpp"

#ifndef VELK_SOURCE_DIR
#error "unigram_tokenizer.hpp needs VELK_SOURCE_DIR"
#endif

namespace velk_testing {

inline constexpr const char* spm_train_program = "/usr/bin/spm_train";
inline constexpr const char* spm_encode_program = "/usr/bin/spm_encode";

// Lines of Latin words, CJK runs, numbers and a little punctuation, the same
// for the same seed on every machine (the engine's raw output, not a
// distribution, picks each choice).
inline std::vector<std::string> mixed_lines(std::size_t count, std::uint32_t seed) {
    static const std::vector<std::string> latin = {
        "the",      "quick",   "brown",   "fox",    "jumps",   "over",    "lazy",   "dog",    "data",    "engine",
        "search",   "meaning", "files",   "photos", "music",   "letters", "notes",  "travel", "city",    "river",
        "mountain", "garden",  "window",  "café",   "Tokyo",   "Osaka",   "summer", "winter", "reading", "written",
        "holiday",  "receipt", "invoice", "family", "friends", "report",  "draft",  "final",  "version", "and"};
    static const std::u32string cjk =
        U"我们的数据引擎搜索文件照片音乐城市河流山花园窗户学习工作时间今天明天东京大阪日本語中文写真旅行";
    static const std::vector<std::string> marks = {",", ".", "!", "?", ":"};
    std::mt19937 random(seed);
    const auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line;
        const std::size_t words = 3 + pick(10);
        for (std::size_t w = 0; w < words; ++w) {
            if (!line.empty()) line += ' ';
            const std::size_t kind = pick(100);
            if (kind < 55) {
                line += latin[pick(latin.size())];
            } else if (kind < 85) {
                for (std::size_t c = 1 + pick(4); c > 0; --c) {
                    const char32_t ch = cjk[pick(cjk.size())];
                    line += static_cast<char>(0xe0 | (ch >> 12));
                    line += static_cast<char>(0x80 | ((ch >> 6) & 0x3f));
                    line += static_cast<char>(0x80 | (ch & 0x3f));
                }
            } else if (kind < 95) {
                line += std::to_string(pick(2100));
            } else {
                line += latin[pick(latin.size())] + marks[pick(marks.size())];
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

struct UnigramTokenizer {
    std::filesystem::path model;  // the .model spm_encode reads
    std::string json;             // its tokenizer.json
};

// Trains once per program; nullopt when spm_train is not installed.
inline const std::optional<UnigramTokenizer>& unigram_tokenizer() {
    static const base::PrivateTempDir folder = ok(base::PrivateTempDir::create());
    static const std::optional<UnigramTokenizer> made = []() -> std::optional<UnigramTokenizer> {
        if (!std::filesystem::exists(spm_train_program)) return std::nullopt;
        const auto corpus = folder.path() / "corpus.txt";
        {
            std::ofstream out(corpus, std::ios::binary);
            for (const std::string& line : mixed_lines(3000, 7)) out << line << '\n';
        }
        const auto prefix = folder.path() / "unigram";
        const auto trained = ok(base::process::run(
            {.program = spm_train_program,
             .args = {"--input=" + corpus.string(), "--model_prefix=" + prefix.string(), "--vocab_size=600",
                      "--model_type=unigram", "--normalization_rule_name=nmt_nfkc", "--character_coverage=1.0",
                      "--num_threads=1", "--minloglevel=2"},
             .time_limit = std::chrono::minutes(2)}));
        if (!trained.success()) throw std::runtime_error("spm_train failed: " + trained.stderr_data);
        const auto json_path = folder.path() / "tokenizer.json";
        const auto converted = ok(base::process::run(
            {.program = "/usr/bin/python3",
             .args = {std::string(VELK_SOURCE_DIR) + "/testing/models/make_unigram_tokenizer.py",
                      prefix.string() + ".model", json_path.string()},
             .time_limit = std::chrono::minutes(1)}));
        if (!converted.success())
            throw std::runtime_error("make_unigram_tokenizer.py failed: " + converted.stderr_data);
        std::ifstream in(json_path, std::ios::binary);
        std::stringstream json;
        json << in.rdbuf();
        return UnigramTokenizer{prefix.string() + ".model", json.str()};
    }();
    return made;
}

// The ids of spm_encode's --output_format=id output, a line of them per text.
inline std::vector<std::vector<std::int64_t>> spm_ids_of(const std::string& output) {
    std::vector<std::vector<std::int64_t>> ids;
    std::istringstream out(output);
    for (std::string line; std::getline(out, line);) {
        std::istringstream numbers(line);
        ids.emplace_back();
        for (std::int64_t id; numbers >> id;) ids.back().push_back(id);
    }
    return ids;
}

// spm_encode's ids for each line (lines must not hold a newline).
inline std::vector<std::vector<std::int64_t>> spm_encode_ids(const std::filesystem::path& model,
                                                             const std::vector<std::string>& lines) {
    std::string input;
    for (const std::string& line : lines) input += line + '\n';
    const auto ran = ok(base::process::run({.program = spm_encode_program,
                                            .args = {"--model=" + model.string(), "--output_format=id"},
                                            .stdin_data = input,
                                            .time_limit = std::chrono::minutes(2)}));
    if (!ran.success()) throw std::runtime_error("spm_encode failed: " + ran.stderr_data);
    auto ids = spm_ids_of(ran.stdout_data);
    if (ids.size() != lines.size()) throw std::runtime_error("spm_encode gave a different number of lines");
    return ids;
}

}  // namespace velk_testing
