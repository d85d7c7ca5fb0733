#pragma once
// The person's files are parsed in reader processes, never in the
// application: a pool of long-lived `korvex-reader` processes, each under an
// address-space limit, each given one file at a time with a time limit. A
// reader that crashes, runs out of memory or overruns is killed and started
// again, and only that file fails, with a plain reason. A request may name a
// member of an archive instead: the reader copies it out into a private
// folder of that request and reads the copy, which goes with the request.
//
// Parent and reader talk over the reader's stdin and stdout in frames: a
// 4-byte little-endian length, then that many bytes holding length-prefixed
// fields. Every length is checked against a cap before anything is allocated.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "korvex/extractor/preview.hpp"
#include "korvex/image.hpp"
#include "korvex/ocr/speech.hpp"

namespace korvex::extractor::reader_pool {

// Requests carry a reader name, a path, the speech switch, a picture side,
// pages to render, the recognition engines and an archive member; answers
// carry up to the readers' own text caps with room for facts.
inline constexpr std::size_t max_request_bytes = 64u << 10;
inline constexpr std::size_t max_answer_bytes = 64u << 20;
// The largest square a picture is asked for; models take a few hundred.
inline constexpr std::uint32_t max_picture_side = 4096;
static_assert(std::size_t{max_picture_side} * max_picture_side * 3 < max_answer_bytes, "a square fits one answer");
// A request lists, and a "recognise_pages" answer goes through, at most this
// many pages; the list takes a quarter of a request.
inline constexpr std::size_t max_request_pages = 4096;
static_assert(max_request_pages * 4 <= max_request_bytes / 4, "a page list leaves room for the path and member");

struct ReadRequest {
    std::string reader;  // a name in the reader table
    std::filesystem::path path;
    bool hearing = false;    // the speech switch of the caller
    std::uint32_t side = 0;  // the "picture" reader's square; 0 answers the full size
    // The reader reads this member of the archive at `path`, from a copy that
    // is gone when the reading ends.
    std::optional<std::string> member = std::nullopt;
    std::vector<std::uint32_t> pages = {};  // the "recognise_pages" reader's pages, in order; none: 1, 2, ...
    std::uint32_t limit = 0;                // the "recognise_pages" reader's most pages
    // The recognition readers' helper program and PP-OCR model folder.
    std::optional<std::filesystem::path> helper = std::nullopt;
    std::optional<std::filesystem::path> models = std::nullopt;
    bool operator==(const ReadRequest&) const = default;
};

// The fact of a reading that heard a recording: whether that outcome is final.
inline constexpr const char* speech_final_fact = "speech_final";
// A reading that hears may take the speech helper's limit and a minute more.
inline constexpr std::chrono::milliseconds hearing_time_limit = speech::hear_time_limit + std::chrono::seconds(60);

struct Reading {
    std::string text;
    std::string facts;  // a JSON object; "{}" when the reader has none
    bool operator==(const Reading&) const = default;
};

// ---- frames ----

std::string encode_request(const ReadRequest& request);
base::Result<ReadRequest> decode_request(std::string_view frame);
std::string encode_answer(const base::Result<Reading>& answer);
// A reader's error comes back as an error value with its own text. The
// frame is taken whole, so that a reading's text keeps its storage.
base::Result<base::Result<Reading>> decode_answer(std::string frame);

// Writes one frame: the length, then the payload.
base::Result<void> write_frame(int fd, std::string_view payload);
// Reads one frame of at most max_bytes; nothing at a clean end of input.
// With a deadline, waiting past it is a timeout error.
base::Result<std::optional<std::string>> read_frame(
    int fd, std::size_t max_bytes, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// ---- the reader side ----

// One reader: adding a format is one entry in reader_table().
struct ReaderEntry {
    std::string_view name;
    std::function<base::Result<Reading>(const ReadRequest&)> read;
};

// The readers of the person's files.
std::span<const ReaderEntry> reader_table();
// Readers that crash, hang or eat memory on purpose; the reader program
// offers them only when started for tests.
std::span<const ReaderEntry> test_reader_table();

// Runs one request in this process (as a reader process does).
base::Result<Reading> read_here(std::span<const ReaderEntry> table, const ReadRequest& request);
// The reader process's loop: answers requests from `in` on `out` until `in`
// ends. Answers 0 at a clean end, 1 on a broken frame.
int serve(int in, int out, std::span<const ReaderEntry> table);

// ---- the parent side ----

struct PoolOptions {
    std::filesystem::path program;  // absolute path of korvex-reader
    std::size_t workers = 10;       // the extraction service's light + heavy permits
    std::size_t memory_limit_bytes = std::size_t{2} << 30;
    std::chrono::milliseconds time_limit{60'000};
    bool test_readers = false;
    // Threads each reader's recognition engines may use (ONNX Runtime's
    // pools, tesseract's OpenMP); none: as many as the engines choose.
    std::optional<std::size_t> engine_threads = std::nullopt;
    // A reader left without a file this long ends, and its memory with it;
    // the next file starts another. Zero: readers live as long as the pool.
    std::chrono::milliseconds idle_exit{5'000};
};

class ReaderPool {
public:
    // Each reader starts when a request first needs it; fails when the program cannot be run.
    static base::Result<std::unique_ptr<ReaderPool>> start(PoolOptions options);
    ~ReaderPool();
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    // Blocks for a free reader, then for its answer. An error is the
    // reader's own (the file could not be read), or the process failing on
    // the file (crash, memory, overrun, broken answer), told plainly.
    base::Result<Reading> read(const ReadRequest& request);

    // Reader processes started since the pool began.
    std::size_t started() const;
    // Readers alive and waiting for a file.
    std::size_t resting() const;

    struct Key {
        explicit Key() = default;
    };
    ReaderPool(Key, PoolOptions options);

private:
    struct Worker {
        std::optional<base::process::Child> child;
        std::chrono::steady_clock::time_point idle_since{};
    };

    base::Result<void> ensure_started(Worker& worker);
    base::Result<Reading> exchange(Worker& worker, const ReadRequest& request);
    std::size_t take_worker();
    void give_back(std::size_t index);
    // Ends the readers idle past idle_exit, until stop.
    void end_idle_readers(std::stop_token stop);

    PoolOptions options_;
    std::vector<Worker> workers_;
    mutable std::mutex mutex_;
    std::condition_variable idle_changed_;
    std::vector<std::size_t> idle_;
    std::size_t started_ = 0;
    std::condition_variable_any ending_;
    std::jthread ender_;  // last: stopped and joined before the workers go
};

// The picture in a file, decoded by a reader: side x side (Catmull-Rom, the
// aspect not kept) or, with side 0, at full size as long as it fits in one
// answer. The answer is checked against its facts before it is believed.
base::Result<image::Rgb8> read_picture(ReaderPool& pool, const std::filesystem::path& path, std::uint32_t side);
// The same picture at full size, decoded in this process as a reader does.
base::Result<image::Rgb8> read_picture_here(const std::filesystem::path& path);

// A chat picture's preview, made by a reader; its facts and size are checked
// before they are believed.
base::Result<preview::Preview> read_preview(ReaderPool& pool, const std::filesystem::path& path);

}  // namespace korvex::extractor::reader_pool
