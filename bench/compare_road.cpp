// The measurements of bench/compare that a shell cannot take well. Each job
// prints "key<TAB>value" lines, which the script gathers into its table:
//   road <velk-terminal> <corpus> <home> <questions>
//       the served application from a cold start, its catalogue unpaced:
//       address, first catalogue, extraction, every stage at rest, search_file latency (in process,
//       and from a process started per question) and results per question,
//       the status call's time, peak memory (resident and Pss) of the
//       application and apart of its reader processes, the -wal's peak and what a clean stop leaves,
//       then a second start on the built index, at the scanner's default
//       pace as a person runs it, and the CPU it takes until every stage is
//       idle again;
//   search <velk-terminal> <home> <questions>
//       the road's searches alone, on a home it left, once every stage is idle;
//   fts <korvex.db> <questions>
//       a bare FTS5 MATCH, and FTS5 joined to the file rows, on that index,
//       and the bytes of extracted text it holds and of its text index;
//   recollq <confdir> <questions>
//       recoll's query program on the same questions;
//   measure <name> <program> [args...]
//       a peer run to its end: wall and CPU time, and the peak resident size
//       of its own process tree (summed, and as Pss) and of its largest process;
//   fair <folder>
//       the files under a folder that the application's walk passes over by
//       design renamed to a name it reads (".txt" added), or removed, so that
//       both sides read the same files;
//   pdfs <text-folder> <pdf-folder> <count>
//       PDF documents made of the text files under a folder;
//   read-pdfs <folder> / read-pdf <file>
//       our PDF reader over every PDF below a folder in this process, or over
//       one file (for a process per file, as pdftotext runs);
// A questions file holds one question a line.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/sqlite.hpp"
#include "korvex/db/stored_text.hpp"
#include "korvex/extractor/pdf.hpp"
#include "korvex/scanner/config.hpp"
#include "korvex/scanner/file_filter.hpp"
#include "korvex/search/signals/words.hpp"
#include "velk_testing/pdf_writer.hpp"
#include "velk_testing/reporting_child.hpp"
#include "velk_testing/served_page.hpp"

#include "fts_and.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Rounds of every question, so that p99 rests on more than one sample each.
constexpr int search_rounds = 5;
// Past this without progress a stage counts as stuck and the road goes on;
// longer than the extractor's one-minute pass timer, which may start its work.
constexpr auto stall_limit = std::chrono::seconds(180);
constexpr auto status_period = std::chrono::milliseconds(250);

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void print(std::string_view key, double value) {
    fmt::print("{}\t{:.6f}\n", key, value);
    std::fflush(stdout);
}

// Where a long job has got to, for the person waiting.
void progress(std::string_view step) { fmt::print(stderr, "compare: {}\n", step); }

std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Latencies of one kind of call, in milliseconds.
class Latencies {
public:
    void add(Clock::time_point start) { ms_.push_back(seconds_since(start) * 1000); }
    // The nearest-rank percentile; 0 with no samples.
    double percentile(double p) const {
        if (ms_.empty()) return 0;
        std::vector<double> sorted = ms_;
        std::ranges::sort(sorted);
        const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
        return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
    }
    void print_as(std::string_view name) const {
        print(fmt::format("{}_p50_ms", name), percentile(50));
        print(fmt::format("{}_p99_ms", name), percentile(99));
    }

private:
    std::vector<double> ms_;
};

// Runs `ask` (which answers a result count) search_rounds times over every
// question; prints the latencies and each question's count.
void time_questions(std::string_view name, std::span<const std::string> questions,
                    const std::function<std::optional<std::int64_t>(const std::string&)>& ask) {
    Latencies latencies;
    std::vector<std::optional<std::int64_t>> counts(questions.size());
    for (int round = 0; round < search_rounds; ++round) {
        for (std::size_t q = 0; q < questions.size(); ++q) {
            const auto start = Clock::now();
            counts[q] = ask(questions[q]);
            latencies.add(start);
        }
    }
    latencies.print_as(name);
    for (std::size_t q = 0; q < questions.size(); ++q) {
        fmt::print("{}_results.{}\t{}\n", name, q, counts[q] ? std::to_string(*counts[q]) : "error");
    }
}

// ---- the served application ----

// Everything the child writes to its stderr, kept as it comes, so a waiter can
// watch for one line.
class ChildLog {
public:
    explicit ChildLog(int fd)
        : reader_([this, fd] {
              char buffer[4096];
              for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                  const std::lock_guard hold(lock_);
                  text_.append(buffer, static_cast<std::size_t>(n));
                  written_.notify_all();
              }
          }) {}

    // The first whole line holding `needle`, once written within `limit`.
    std::optional<std::string> wait_for_line(std::string_view needle, std::chrono::seconds limit) {
        std::unique_lock hold(lock_);
        std::size_t at = std::string::npos;
        const bool written = written_.wait_for(hold, limit, [&] {
            at = text_.find(needle);
            return at != std::string::npos && text_.find('\n', at) != std::string::npos;
        });
        if (!written) return std::nullopt;
        const std::size_t start = text_.rfind('\n', at) + 1;  // npos + 1 is 0: the first line
        return text_.substr(start, text_.find('\n', at) - start);
    }

private:
    mutable std::mutex lock_;
    std::condition_variable written_;
    std::string text_;
    std::jthread reader_;
};

// The whole number just before `label` in `line`; -1 without one.
std::int64_t number_before(const std::string& line, std::string_view label) {
    const auto end = line.find(label);
    if (end == std::string::npos || end == 0) return -1;
    const auto start = line.find_last_not_of("0123456789", end - 1) + 1;
    return start == end ? -1 : std::stoll(line.substr(start, end - start));
}

// A /proc file's text; empty once its process is gone. Plain reads: a
// stream's buffer throws when the process ends under it.
std::string read_proc(const fs::path& path) {
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return {};
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// CPU seconds (user + system) the process has used so far; with `reaped`,
// those of its children it has waited for too.
double cpu_seconds_in(const fs::path& stat_file, bool reaped = false) {
    const std::string stat = read_proc(stat_file);
    // Fields after the command name, which may hold spaces, start at state
    // (3rd); a process gone meanwhile has none.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    if (values.size() < 15) return -1;
    double ticks = std::stod(values[11]) + std::stod(values[12]);        // utime, stime
    if (reaped) ticks += std::stod(values[13]) + std::stod(values[14]);  // cutime, cstime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpu_seconds(pid_t pid, bool reaped = false) { return cpu_seconds_in(fmt::format("/proc/{}/stat", pid), reaped); }

// The process's own peak resident size in MiB; its child readers are not in it.
double peak_rss_mib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
    }
    return -1;
}

// The parent of every process now running.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> parent_of;
    // Processes come and go while this reads: nothing here may throw.
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
        const std::string stat = read_proc(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent) parent_of.emplace(pid, parent);
    }
    return parent_of;
}

// A process and everything it started, as running now.
std::vector<pid_t> tree_of(pid_t root) {
    const auto parent_of = parents();
    std::vector<pid_t> tree;
    for (const auto& [pid, parent] : parent_of) {
        for (pid_t up = pid; up > 1; up = parent_of.contains(up) ? parent_of.at(up) : 0) {
            if (up == root) {
                tree.push_back(pid);
                break;
            }
        }
    }
    return tree;
}

// Resident KiB now (field 2 of statm); 0 once the process is gone.
std::uint64_t resident_kib(pid_t pid) {
    std::istringstream in(read_proc(fmt::format("/proc/{}/statm", pid)));
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    if (!(in >> size >> resident)) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// Proportional KiB now (Pss of smaps_rollup): pages shared with others
// counted in part, so the sizes of a tree add up to what it holds; 0 once
// the process is gone.
std::uint64_t proportional_kib(pid_t pid) {
    const std::string rollup = read_proc(fmt::format("/proc/{}/smaps_rollup", pid));
    const auto at = rollup.find("\nPss:");
    if (at == std::string::npos) return 0;
    const auto digits = rollup.find_first_of("0123456789", at);
    std::uint64_t kib = 0;
    if (digits != std::string::npos) std::from_chars(rollup.data() + digits, rollup.data() + rollup.size(), kib);
    return kib;
}

std::uint64_t high_water_kib(pid_t pid) {
    std::istringstream in(read_proc(fmt::format("/proc/{}/status", pid)));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("VmHWM:")) continue;
        const auto digits = line.find_first_of("0123456789");
        std::uint64_t kib = 0;
        if (digits != std::string::npos) std::from_chars(line.data() + digits, line.data() + line.size(), kib);
        return kib;
    }
    return 0;
}

// CPU seconds the process and all it started have used so far: its readers
// read and recognise for it, and those gone are in their parents' times.
double tree_cpu_seconds(pid_t root) {
    double total = 0;
    for (const pid_t pid : tree_of(root)) total += std::max(0.0, cpu_seconds(pid, true));
    return total;
}

// Samples a process tree while it runs: the peak of its summed resident size,
// the peak of its largest process, the peak of what the root's descendants
// hold together (the root's own size apart), the same three as Pss, and the
// peak size of one file (the -wal) beside it. Pss walks each process's page
// tables, so it is read on every fourth sample only.
class TreeSampler {
public:
    TreeSampler(pid_t root, fs::path watched = {})
        : watched_(std::move(watched)), thread_([this, root](std::stop_token stop) {
              for (unsigned round = 0; !stop.stop_requested(); ++round) {
                  sample(root, round % 4 == 0);
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          }) {}

    struct Peaks {
        std::uint64_t tree_kib = 0;
        std::uint64_t largest_kib = 0;
        std::uint64_t descendants_kib = 0;
        std::uint64_t root_pss_kib = 0;
        std::uint64_t tree_pss_kib = 0;
        std::uint64_t descendants_pss_kib = 0;
        std::uint64_t watched_bytes = 0;
    };
    Peaks peaks() const {
        const std::lock_guard hold(lock_);
        return peaks_;
    }

private:
    void sample(pid_t root, bool proportional) {
        Peaks now;
        for (const pid_t pid : tree_of(root)) {
            const std::uint64_t kib = resident_kib(pid);
            now.tree_kib += kib;
            if (pid != root) now.descendants_kib += kib;
            now.largest_kib = std::max(now.largest_kib, high_water_kib(pid));
            if (!proportional) continue;
            const std::uint64_t pss = proportional_kib(pid);
            now.tree_pss_kib += pss;
            (pid == root ? now.root_pss_kib : now.descendants_pss_kib) += pss;
        }
        if (!watched_.empty()) {
            std::error_code error;
            const auto size = fs::file_size(watched_, error);
            now.watched_bytes = error ? 0 : size;
        }
        const std::lock_guard hold(lock_);
        peaks_.tree_kib = std::max(peaks_.tree_kib, now.tree_kib);
        peaks_.largest_kib = std::max(peaks_.largest_kib, now.largest_kib);
        peaks_.descendants_kib = std::max(peaks_.descendants_kib, now.descendants_kib);
        peaks_.root_pss_kib = std::max(peaks_.root_pss_kib, now.root_pss_kib);
        peaks_.tree_pss_kib = std::max(peaks_.tree_pss_kib, now.tree_pss_kib);
        peaks_.descendants_pss_kib = std::max(peaks_.descendants_pss_kib, now.descendants_pss_kib);
        peaks_.watched_bytes = std::max(peaks_.watched_bytes, now.watched_bytes);
    }

    const fs::path watched_;
    mutable std::mutex lock_;
    Peaks peaks_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

double mib_of(std::uint64_t kib) { return static_cast<double>(kib) / 1024; }

std::uint64_t size_or_zero(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

std::int64_t regular_files_in(const fs::path& folder) {
    std::int64_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) count += entry.is_regular_file() ? 1 : 0;
    return count;
}

// One run of velk-terminal --serve on a home of its own, with a page signed in.
class Served {
public:
    static std::optional<Served> start(const fs::path& given_binary, const fs::path& given_home) {
        // A child is started by an absolute path only, a relative one being
        // refused; its home is handed over as one too.
        std::error_code binary_error, home_error;
        const fs::path binary = fs::absolute(given_binary, binary_error);
        const fs::path home = fs::absolute(given_home, home_error);
        if (binary_error || home_error) return std::nullopt;
        const std::vector<std::string> env = {
            "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "share").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
            "PATH=/usr/bin:/bin",
            // No peer node outside a network namespace of the bench's own.
            "VELK_P2P=off",
            // The scanner's own lines tell when its walk is done; nothing else is needed.
            "VELK_LOG=warn,korvex::scanner::service=info",
            // Models are not part of this road: no download leaves the machine.
            "VELK_MODEL_ENDPOINT=http://127.0.0.1:9"};
        const auto started = Clock::now();
        auto child = base::process::Child::spawn({.program = binary, .args = {"--serve"}, .env = env});
        if (!child) return std::nullopt;
        Served served(std::move(*child));
        const auto address = velk_testing::first_line(served.child_, std::chrono::minutes(2));
        if (!address) return std::nullopt;
        served.seconds_to_address_ = seconds_since(started);
        // http://127.0.0.1:<port>/#key=<key>
        const auto port = static_cast<std::uint16_t>(std::stoi(address->substr(address->find(':', 5) + 1)));
        const std::string key = address->substr(address->find("#key=") + 5);
        if (!sign_in(*served.page_, port, key)) return std::nullopt;
        served.port_ = port;
        served.key_ = key;
        return served;
    }

    // A page of velk-terminal --serve on `port`, signed in with `key`.
    static bool sign_in(velk_testing::Page& page, std::uint16_t port, const std::string& key) {
        const std::string origin = fmt::format("http://127.0.0.1:{}", port);
        if (page.connect(port, origin, origin.substr(7))) return false;
        page.send({{"type", "auth"}, {"key", key}});
        // The reply carries more than the verdict (the page's asset and stream prefixes).
        const ordered_json reply = page.next();
        return reply.value("type", "") == "auth" && reply.value("ok", false) == true;
    }

    // A call's reply, past the events that arrive before it.
    ordered_json call(std::string_view cmd, ordered_json args = nullptr) {
        const auto start = Clock::now();
        ordered_json message{{"type", "call"}, {"id", ++last_id_}, {"cmd", cmd}};
        if (!args.is_null()) message["args"] = std::move(args);
        page_->send(message);
        ordered_json reply;
        for (reply = page_->next(); reply["type"] == "event"; reply = page_->next()) {
            if (reply["event"] == "file_scan_progress") scan_progress_ = reply["payload"];
        }
        if (cmd == "get_index_status") status_calls_.add(start);
        return reply;
    }

    // Waits for the next pushed event and takes in what it tells; false once
    // the page is closed or nothing came within the page's read timeout.
    bool take_event() {
        const ordered_json frame = page_->next();
        if (frame["type"] != "event") return false;
        if (frame["event"] == "file_scan_progress") scan_progress_ = frame["payload"];
        return true;
    }

    // The cataloguer's latest progress event (every half second): files the
    // walk handed it, and those it has handled, kept or passed over.
    struct CatalogueProgress {
        std::int64_t handed = 0;
        std::int64_t handled = 0;
    };
    CatalogueProgress catalogue_progress() const {
        if (!scan_progress_.is_object()) return {};
        return {scan_progress_.value("files_scanned", std::int64_t{0}),
                scan_progress_.value("files_indexed", std::int64_t{0}) + scan_progress_.value("errors", std::int64_t{0})};
    }

    // SIGTERM, which quits cleanly; whether the process ended with 0.
    bool stop() {
        if (::kill(child_.pid(), SIGTERM) != 0) return false;
        const auto status = child_.wait();
        return status && status->success();
    }

    pid_t pid() const { return child_.pid(); }
    std::uint16_t port() const { return port_; }
    const std::string& key() const { return key_; }
    const Latencies& status_calls() const { return status_calls_; }
    double seconds_to_address() const { return seconds_to_address_; }
    ChildLog& log() { return *log_; }

private:
    explicit Served(base::process::Child child)
        : log_(std::make_unique<ChildLog>(child.stderr_fd())),
          child_(std::move(child)),
          page_(std::make_unique<velk_testing::Page>()) {}

    // Declared first, so its reader is joined only after the child has ended.
    std::unique_ptr<ChildLog> log_;
    base::process::Child child_;
    std::unique_ptr<velk_testing::Page> page_;
    double seconds_to_address_ = 0;
    std::uint16_t port_ = 0;
    std::string key_;
    int last_id_ = 0;
    ordered_json scan_progress_;
    Latencies status_calls_;
};

// Where a measure taken from the index status settled.
struct Settled {
    bool done = false;           // false: it stood still for stall_limit, or a call failed
    std::int64_t value = 0;      // its last value
    Clock::time_point at{};      // when it last changed or was done
};

// Polls get_index_status until `done(measure(status))`; `seen` is shown every status.
Settled wait_on_status(Served& served, const std::function<std::int64_t(const ordered_json&)>& measure,
                       const std::function<bool(std::int64_t)>& done,
                       const std::function<void(const ordered_json&)>& seen = {},
                       std::chrono::milliseconds period = status_period) {
    Settled settled{.done = false, .value = -1, .at = Clock::now()};
    while (Clock::now() - settled.at < stall_limit) {
        const ordered_json reply = served.call("get_index_status");
        if (reply["ok"] != true) {
            fmt::print(stderr, "get_index_status failed: {}\n", reply.dump());
            return settled;
        }
        if (seen) seen(reply["value"]);
        const std::int64_t value = measure(reply["value"]);
        if (value != settled.value) settled = {.done = false, .value = value, .at = Clock::now()};
        if (done(value)) return {.done = true, .value = value, .at = Clock::now()};
        std::this_thread::sleep_for(period);
    }
    return settled;
}

// How fast texts were stored over the road: the first half of them against
// the second, from the folder's adding on, so that a slow start shows beside
// the pace once every stage runs; and how many cores the application itself
// kept busy meanwhile (its reader processes apart).
class TextArrivals {
public:
    void add(Clock::time_point at, std::int64_t texts, double cpu_s) {
        if (samples_.empty() || texts > samples_.back().texts) samples_.push_back({at, texts, cpu_s});
    }
    void print_halves() const {
        if (samples_.size() < 3) return;
        const Sample& start = samples_.front();
        const Sample& end = samples_.back();
        const std::int64_t middle = start.texts + (end.texts - start.texts) / 2;
        const Sample& half = *std::ranges::find_if(samples_, [&](const Sample& s) { return s.texts >= middle; });
        const auto seconds = [](const Sample& a, const Sample& b) {
            return std::chrono::duration<double>(b.at - a.at).count();
        };
        if (seconds(start, half) <= 0 || seconds(half, end) <= 0) return;
        print("texts_first_half_per_s", static_cast<double>(half.texts - start.texts) / seconds(start, half));
        print("texts_second_half_per_s", static_cast<double>(end.texts - half.texts) / seconds(half, end));
        print("app_cores_first_half", (half.cpu_s - start.cpu_s) / seconds(start, half));
        print("app_cores_second_half", (end.cpu_s - half.cpu_s) / seconds(half, end));
    }

private:
    struct Sample {
        Clock::time_point at;
        std::int64_t texts;
        double cpu_s;
    };
    std::vector<Sample> samples_;
};

// The scanner's settings as a first start would write them, unpaced: the
// default pace of 1,000 files a second would time the pace, not the work.
bool write_unpaced_settings(const fs::path& home) {
    const fs::path data = home / "share" / "Velk";
    std::error_code error;
    fs::create_directories(data, error);
    fs::permissions(data, fs::perms::owner_all, error);
    const ordered_json settings{{"validation_interval_secs", 21600},
                                {"rate_limit_files_per_sec", 0},
                                {"enable_watching", true},
                                {"enable_auto_discovery", true},
                                {"scan_directories", ordered_json::array()}};
    return base::write_file_atomic(data / ".file_service_config.json", settings.dump()).has_value();
}

// The scanner's own pace again, the corpus kept: a person's restart runs at it.
bool write_default_pace(const fs::path& home) {
    namespace config = korvex::scanner::config;
    return config::ScannerConfig::update(home / "share" / "Velk" / config::config_file_name,
                                         [](config::ScannerConfig& settings) {
                                             settings.rate_limit_files_per_sec =
                                                 config::ScannerConfig{}.rate_limit_files_per_sec;
                                         })
        .has_value();
}

// When a run's stages all stood still, and the CPU seconds it had used by then.
struct Idle {
    double cpu_s = 0;
    Clock::time_point at{};
};

// Once the start's walk has ended (its "Scanner service started" line comes
// after it) and the process with its readers has stood idle (under 1 % of a
// core) for three seconds with no file waiting to be read, every stage is
// done. Answers when the quiet began, or none when it never settles. Besides
// the interface's pace, the status is asked only once the process looks idle:
// each call costs it CPU too.
std::optional<Idle> once_idle(Served& served) {
    constexpr auto quiet_for = std::chrono::seconds(3);
    constexpr auto limit = std::chrono::minutes(45);
    const auto deadline = Clock::now() + limit;
    if (!served.log().wait_for_line("Scanner service started", std::chrono::duration_cast<std::chrono::seconds>(limit)))
        return std::nullopt;
    // The interface asks for the status every 20 s, and the served mode
    // closes a page silent for 5 minutes: a long recognition outlasts that.
    constexpr auto ask_every = std::chrono::seconds(20);
    ordered_json status;
    double cores = 0;
    auto asked = Clock::now();
    const auto ask = [&] {
        status = served.call("get_index_status");
        asked = Clock::now();
        return !status.contains("read_error");
    };
    while (Clock::now() < deadline) {
        const auto quiet_from = Clock::now();
        const double before = tree_cpu_seconds(served.pid());
        std::this_thread::sleep_for(quiet_for);
        const double after = tree_cpu_seconds(served.pid());
        cores = (after - before) / std::chrono::duration<double>(quiet_for).count();
        if (cores > 0.01) {
            if (Clock::now() - asked >= ask_every && !ask()) break;
            continue;
        }
        if (!ask()) break;
        if (status["ok"] == true && status["value"].value("queue_extract", std::int64_t{1}) == 0)
            return Idle{.cpu_s = before, .at = quiet_from};
    }
    // What kept it from rest, for whoever chases it.
    fmt::print(stderr, "not at rest: {:.2f} cores over the last {} s; last status asked {}\n", cores, quiet_for.count(),
               status.is_null() ? "none" : status.dump());
    return std::nullopt;
}

// search_file in process, then from a process started per question, as
// recollq is timed: signed in and asking; the client is built beside this program.
void time_searches(Served& served, std::span<const std::string> questions) {
    time_questions("search_file", questions, [&](const std::string& question) -> std::optional<std::int64_t> {
        const ordered_json reply = served.call("search_file", {{"query", {{"desc", question}}}});
        if (reply["ok"] != true) return std::nullopt;
        return static_cast<std::int64_t>(reply["value"].size());
    });
    progress("searched in process");
    const fs::path client = fs::read_symlink("/proc/self/exe").parent_path() / "bench_served_ask";
    time_questions("search_file_process", questions, [&](const std::string& question) -> std::optional<std::int64_t> {
        const auto asked =
            base::process::run({.program = client, .args = {std::to_string(served.port()), served.key(), question}});
        if (!asked || !asked->success()) return std::nullopt;
        std::int64_t count = -1;
        std::from_chars(asked->stdout_data.data(), asked->stdout_data.data() + asked->stdout_data.size(), count);
        return count < 0 ? std::nullopt : std::optional(count);
    });
    progress("searched from a process each");
}

int road(const fs::path& binary, const fs::path& corpus, const fs::path& home,
         std::span<const std::string> questions) {
    const std::int64_t corpus_files = regular_files_in(corpus);
    print("corpus_files", static_cast<double>(corpus_files));
    if (!write_unpaced_settings(home)) {
        fmt::print(stderr, "the scanner's settings could not be written\n");
        return 1;
    }
    auto first = Served::start(binary, home);
    if (!first) {
        fmt::print(stderr, "velk-terminal did not start and sign its page in\n");
        return 1;
    }
    print("first_address_s", first->seconds_to_address());
    const fs::path db = home / "share" / "Velk" / "korvex.db";
    const fs::path wal(db.native() + "-wal");
    std::optional<TreeSampler> tree(std::in_place, first->pid(), wal);

    // Texts stored as the road goes, for the pace of their reading.
    TextArrivals arrivals;
    const auto arrived = [&](const ordered_json& status) {
        arrivals.add(Clock::now(), status["content_rows"].get<std::int64_t>(), cpu_seconds(first->pid()));
    };
    arrivals.add(Clock::now(), 0, cpu_seconds(first->pid()));
    const auto added = Clock::now();
    if (const ordered_json reply = first->call("add_data_source", {{"path", corpus.string()}}); reply["ok"] != true) {
        fmt::print(stderr, "add_data_source failed: {}\n", reply.dump());
        return 1;
    }
    // The walk's last line names the files it found and those it passed over;
    // the catalogue is done once the cataloguer has handled every file handed
    // to it. (Names that are not UTF-8 count as passed over without being
    // found, so the difference is a floor, which keeps out progress events
    // from before the walk's end.)
    const auto walked = first->log().wait_for_line(" files queued", std::chrono::minutes(30));
    if (!walked) {
        fmt::print(stderr, "the scanner's walk did not end\n");
        return 1;
    }
    const std::int64_t found = number_before(*walked, " files queued");
    const std::int64_t passed_over = number_before(*walked, " skipped");
    print("walk_found", static_cast<double>(found));
    print("walk_passed_over", static_cast<double>(passed_over));
    // The catalogue's end is told by the cataloguer's progress event, pushed
    // at once when it has caught up: waited for as the interface waits, not
    // polled, since asking for the status fifty times a second is load no
    // person puts on it.
    const auto catalogue_done = [&] {
        const auto [handed, handled] = first->catalogue_progress();
        return handed >= found - passed_over && handled >= handed;
    };
    const auto catalogue_limit = Clock::now() + stall_limit;
    while (!catalogue_done() && Clock::now() < catalogue_limit) {
        if (!first->take_event()) {
            fmt::print(stderr, "the page stopped telling the catalogue's progress\n");
            return 1;
        }
    }
    const auto catalogued = Clock::now();
    if (!catalogue_done()) {
        fmt::print(stderr, "the catalogue did not end\n");
        return 1;
    }
    progress("catalogued");
    print("catalogue_s", std::chrono::duration<double>(catalogued - added).count());

    const Settled read = wait_on_status(
        *first, [](const ordered_json& status) { return status["queue_extract"].get<std::int64_t>(); },
        [](std::int64_t waiting) { return waiting == 0; }, arrived);
    progress("texts read");
    // Read once nothing waits: by then the status's kept figures postdate the catalogue.
    print("catalogued_files", first->call("get_index_status")["value"]["files"].get<double>());
    print("extract_s", std::chrono::duration<double>(read.at - added).count());
    print("extract_left", static_cast<double>(read.value));
    arrivals.print_halves();
    print("status_p50_ms", first->status_calls().percentile(50));
    print("status_max_ms", first->status_calls().percentile(100));
    // Recognition and the rest go on after the last text is read. They end
    // before the questions, as recollq asks a finished index, and before the
    // stop, so the restart below finds nothing left to do.
    const auto idle = once_idle(*first);
    if (!idle) {
        fmt::print(stderr, "the first run's stages did not come to rest\n");
        return 1;
    }
    progress("every stage idle");
    print("idle_s", std::chrono::duration<double>(idle->at - added).count());

    time_searches(*first, questions);
    print("peak_rss_mib", peak_rss_mib(first->pid()));
    const TreeSampler::Peaks peaks = tree->peaks();
    tree.reset();
    print("tree_peak_rss_mib", mib_of(peaks.tree_kib));
    print("readers_peak_rss_mib", mib_of(peaks.descendants_kib));
    print("peak_pss_mib", mib_of(peaks.root_pss_kib));
    print("tree_peak_pss_mib", mib_of(peaks.tree_pss_kib));
    print("readers_peak_pss_mib", mib_of(peaks.descendants_pss_kib));
    print("wal_peak_bytes", static_cast<double>(peaks.watched_bytes));
    if (!first->stop()) fmt::print(stderr, "the first run did not end cleanly\n");
    print("wal_bytes", static_cast<double>(size_or_zero(wal)));
    print("db_bytes", static_cast<double>(size_or_zero(db)));

    if (!write_default_pace(home)) {
        fmt::print(stderr, "the scanner's pace could not be set back\n");
        return 1;
    }
    auto second = Served::start(binary, home);
    if (!second) {
        fmt::print(stderr, "the second start did not come up\n");
        return 1;
    }
    progress("stopped and started again");
    print("restart_address_s", second->seconds_to_address());
    if (const auto rest = once_idle(*second)) print("rescan_cpu_s", rest->cpu_s);
    if (!second->stop()) fmt::print(stderr, "the second run did not end cleanly\n");
    return 0;
}

// The road's searches alone, on a home a road left, once every stage is
// idle again: for whoever chases search_file's latency in the application.
int searches(const fs::path& binary, const fs::path& home, std::span<const std::string> questions) {
    auto served = Served::start(binary, home);
    if (!served) {
        fmt::print(stderr, "velk-terminal did not start and sign its page in\n");
        return 1;
    }
    if (!once_idle(*served)) return 1;
    time_searches(*served, questions);
    return served->stop() ? 0 : 1;
}

// An unchanged restart on a home a road left: its CPU until idle, and where
// it went by thread and by process, for whoever chases the restart's cost.
int restart(const fs::path& binary, const fs::path& home) {
    auto served = Served::start(binary, home);
    if (!served) {
        fmt::print(stderr, "velk-terminal did not start and sign its page in\n");
        return 1;
    }
    print("restart_address_s", served->seconds_to_address());
    // The tree's CPU every 50 ms from here, for the phases.
    std::vector<std::pair<double, double>> timeline;
    const auto from = Clock::now();
    std::jthread sampler([&](std::stop_token stop) {
        while (!stop.stop_requested() && seconds_since(from) < 10) {
            timeline.emplace_back(seconds_since(from), tree_cpu_seconds(served->pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto rest = once_idle(*served);
    sampler.request_stop();
    sampler.join();
    if (!rest) return 1;
    print("rescan_cpu_s", rest->cpu_s);
    for (const auto& [at, cpu] : timeline) fmt::print("at\t{:.2f}\t{:.3f}\n", at, cpu);
    std::error_code error;
    for (fs::directory_iterator it(fmt::format("/proc/{}/task", served->pid()), error), end; !error && it != end;
         it.increment(error)) {
        const std::string comm = read_proc(it->path() / "comm");
        const double cpu = cpu_seconds_in(it->path() / "stat");
        if (cpu > 0.005) fmt::print("thread\t{}\t{:.3f}\n", comm.substr(0, comm.find('\n')), cpu);
    }
    for (const pid_t pid : tree_of(served->pid())) {
        const std::string comm = read_proc(fmt::format("/proc/{}/comm", pid));
        fmt::print("process\t{}\t{:.3f}\n", comm.substr(0, comm.find('\n')), cpu_seconds(pid, true));
    }
    return served->stop() ? 0 : 1;
}

// ---- the peers' queries ----

std::optional<std::int64_t> rows_of(base::sqlite::Connection& db, const std::string& sql,
                                    const std::string& expression) {
    auto statement = db.prepare(sql);
    if (!statement || !statement->bind_all(expression)) return std::nullopt;
    std::int64_t rows = 0;
    if (!statement->for_each_row([&](const base::sqlite::Statement&) { ++rows; })) return std::nullopt;
    return rows;
}

int fts(const fs::path& db_path, std::span<const std::string> questions) {
    auto db = base::sqlite::Connection::open(db_path, {.read_only = true});
    if (!db) {
        fmt::print(stderr, "{}\n", db.error().message);
        return 1;
    }
    // The same limit search_file answers with.
    time_questions("fts", questions, [&](const std::string& question) {
        return rows_of(*db,
                       "SELECT rowid FROM file_content_fts WHERE file_content_fts MATCH ?1 "
                       "ORDER BY rank LIMIT 50",
                       velk_bench::fts_and_expression(question));
    });
    const std::string join_sql =
        "SELECT f.path, f.filename FROM file_content_fts JOIN file_content fc ON "
        "fc.rowid = file_content_fts.rowid JOIN files f ON f.id = fc.file_id "
        "WHERE file_content_fts MATCH ?1 ORDER BY file_content_fts.rank LIMIT 50";
    time_questions("fts_join", questions, [&](const std::string& question) {
        return rows_of(*db, join_sql, velk_bench::fts_and_expression(question));
    });
    // The words as search_file reads them, each longer one also as the start
    // of a longer word, all of them ANDed: the words arm's first pass.
    time_questions("fts_prefix_join", questions, [&](const std::string& question) {
        return rows_of(*db, join_sql, korvex::search::signals::build_fts_and_query(question, true));
    });
    // The extracted text the index holds, which its size is weighed against:
    // each text's own bytes, whether it is stored packed or not.
    std::int64_t text_bytes = 0;
    const auto counted = db->for_each("SELECT full_text FROM file_content", [&](const base::sqlite::Statement& row) {
        auto text = korvex::db::stored_text::read(row, 0);
        if (!text) return base::Result<void>(base::failed(text));
        text_bytes += *text ? static_cast<std::int64_t>((*text)->size()) : 0;
        return base::Result<void>();
    });
    if (counted && text_bytes) print("text_bytes", static_cast<double>(text_bytes));
    // The text index alone, its prefix lists with it: the bytes of its blocks.
    if (const auto index_bytes = db->query_row<std::int64_t>("SELECT SUM(length(block)) FROM file_content_fts_data");
        index_bytes && *index_bytes) {
        print("text_index_bytes", static_cast<double>(**index_bytes));
    }
    // Every match, for the side-by-side counts.
    for (std::size_t q = 0; q < questions.size(); ++q) {
        const auto all = rows_of(*db, "SELECT rowid FROM file_content_fts WHERE file_content_fts MATCH ?1",
                                 velk_bench::fts_and_expression(questions[q]));
        fmt::print("fts_all_results.{}\t{}\n", q, all ? std::to_string(*all) : "error");
    }
    return 0;
}

int recollq(const fs::path& confdir, std::span<const std::string> questions) {
    time_questions("recollq", questions, [&](const std::string& question) -> std::optional<std::int64_t> {
        const auto output = base::process::run(
            {.program = "/usr/bin/recollq", .args = {"-c", confdir.string(), "-n", "50", question}});
        if (!output || !output->success()) return std::nullopt;
        // Its second line: "<n> results".
        const std::int64_t count = number_before(output->stdout_data, " results");
        return count < 0 ? std::nullopt : std::optional(count);
    });
    return 0;
}

// ---- the peers' runs ----

int measure(const std::string& name, std::span<const std::string> command) {
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        fmt::print(stderr, "{} did not start\n", command[0]);
        return 1;
    }
    int status = 0;
    rusage usage{};
    std::optional<TreeSampler> tree(std::in_place, pid);
    // Waited for without reaping, so the sampler still sees it; then reaped.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    const double wall = seconds_since(start);
    const TreeSampler::Peaks peaks = tree->peaks();
    tree.reset();
    ::wait4(pid, &status, 0, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    print(name + "_s", wall);
    // The rusage of a reaped child counts the descendants it reaped.
    print(name + "_cpu_s", seconds(usage.ru_utime) + seconds(usage.ru_stime));
    print(name + "_rss_mib", mib_of(peaks.tree_kib));
    print(name + "_pss_mib", mib_of(peaks.tree_pss_kib));
    print(name + "_largest_mib", mib_of(std::max<std::uint64_t>(peaks.largest_kib, usage.ru_maxrss)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print(stderr, "{} exited with {}\n", command[0], status);
    return 0;
}

// Names the walk passes over by design, the test repeated on the new name.
int make_fair(const fs::path& folder) {
    const korvex::scanner::filter::DefaultFileFilter filter;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::int64_t renamed = 0;
    std::int64_t removed = 0;
    for (const auto& path : files) {
        if (!korvex::scanner::filter::rules_skip(filter, path)) continue;
        const fs::path readable = path.native() + ".txt";
        std::error_code error;
        if (!fs::exists(readable) && !korvex::scanner::filter::rules_skip(filter, readable)) {
            fs::rename(path, readable, error);
            if (!error) {
                ++renamed;
                continue;
            }
        }
        fs::remove(path, error);
        ++removed;
    }
    fmt::print(stderr, "compare: {} names made readable, {} files left out\n", renamed, removed);
    return 0;
}

// ---- PDFs ----

// A file's printable ASCII lines, at most `width` characters each.
std::vector<std::string> printable_lines(const std::string& text, std::size_t width) {
    std::vector<std::string> lines(1);
    for (const char c : text) {
        if (c == '\n' || lines.back().size() == width) lines.emplace_back();
        if (c >= ' ' && c <= '~') lines.back() += c;
    }
    std::erase_if(lines, [](const std::string& line) { return line.find_first_not_of(' ') == std::string::npos; });
    return lines;
}

int make_pdfs(const fs::path& from, const fs::path& to, std::size_t count) {
    constexpr std::size_t lines_per_page = 50;
    constexpr std::size_t max_pages = 20;
    std::vector<fs::path> texts;
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        if (entry.is_regular_file() && entry.path().extension() != ".gz" && entry.file_size() > 2'000) {
            texts.push_back(entry.path());
        }
    }
    std::ranges::sort(texts);
    if (texts.empty() || count == 0) return 0;
    fs::create_directories(to);
    // Spread over the whole list rather than its first folders.
    const double step = static_cast<double>(texts.size()) / static_cast<double>(count);
    for (std::size_t i = 0; i < count && i < texts.size(); ++i) {
        const fs::path& source = texts[static_cast<std::size_t>(static_cast<double>(i) * step)];
        auto text = base::read_file(source, 16 << 20);
        if (!text) continue;
        const auto lines = printable_lines(*text, 90);
        std::vector<velk_testing::PdfPageContent> pages;
        for (std::size_t at = 0; at < lines.size() && pages.size() < max_pages; at += lines_per_page) {
            const auto end = lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), at + lines_per_page));
            pages.push_back({velk_testing::pdf_text_content({lines.begin() + static_cast<std::ptrdiff_t>(at), end}), ""});
        }
        if (pages.empty()) continue;
        const fs::path target = to / fmt::format("{:04}-{}.pdf", i, source.stem().string());
        if (!base::write_file_atomic(target, velk_testing::pdf_document(pages))) return 1;
    }
    return 0;
}

int read_pdfs(const fs::path& folder) {
    std::size_t documents = 0;
    std::size_t pages = 0;
    const auto start = Clock::now();
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".pdf") continue;
        auto read = korvex::extractor::pdf::extract_pdf_native_blocking(entry.path());
        if (!read) continue;
        ++documents;
        pages += read->pages.size();
    }
    print("read_pdfs_s", seconds_since(start));
    print("read_pdfs_documents", static_cast<double>(documents));
    print("read_pdfs_pages", static_cast<double>(pages));
    return 0;
}

int read_pdf(const fs::path& file) { return korvex::extractor::pdf::extract_pdf_native_blocking(file) ? 0 : 1; }

int usage() {
    fmt::print(stderr,
               "usage: bench_compare_road road <velk-terminal> <corpus> <home> <questions>\n"
               "       bench_compare_road restart <velk-terminal> <home>\n"
               "       bench_compare_road search <velk-terminal> <home> <questions>\n"
               "       bench_compare_road fts <korvex.db> <questions>\n"
               "       bench_compare_road recollq <confdir> <questions>\n"
               "       bench_compare_road measure <name> <program> [args...]\n"
               "       bench_compare_road fair <folder>\n"
               "       bench_compare_road pdfs <text-folder> <pdf-folder> <count>\n"
               "       bench_compare_road read-pdfs <folder>\n"
               "       bench_compare_road read-pdf <file>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string& job = args[0];
    if (job == "road" && args.size() == 5) return road(args[1], args[2], args[3], read_lines(args[4]));
    if (job == "restart" && args.size() == 3) return restart(args[1], args[2]);
    if (job == "search" && args.size() == 4) return searches(args[1], args[2], read_lines(args[3]));
    if (job == "fts" && args.size() == 3) return fts(args[1], read_lines(args[2]));
    if (job == "recollq" && args.size() == 3) return recollq(args[1], read_lines(args[2]));
    if (job == "pdfs" && args.size() == 4) return make_pdfs(args[1], args[2], std::stoul(args[3]));
    if (job == "read-pdfs" && args.size() == 2) return read_pdfs(args[1]);
    if (job == "read-pdf" && args.size() == 2) return read_pdf(args[1]);
    if (job == "measure" && args.size() >= 3) return measure(args[1], std::span(args).subspan(2));
    if (job == "fair" && args.size() == 2) return make_fair(args[1]);
    return usage();
}
