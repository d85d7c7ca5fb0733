/*
 * Tests the log filter by itself and then the process-wide logger that is set up from a filter
 * text. Filter::parse turns a comma-separated list of directives into levels per target and keeps
 * the ones it cannot read, and level_for and enabled answer from the result. The fixture points
 * the logger at a string, and its tests read the written lines back with the timestamp cut off.
 * Since the whole process shares that logger, each fixture test ends by setting it up again from
 * the environment.
 */
#include "base/log.hpp"

#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace base::log {
// Readable levels in failure messages.
void PrintTo(Level level, std::ostream* out) {
    // Indexed by the numeric value of the enum, so the order here must match the order of the
    // values in Level, starting at 0 without gaps.
    constexpr const char* names[] = {"trace", "debug", "info", "warn", "error", "off"};
    *out << names[static_cast<int>(level)];
}
}  // namespace base::log

namespace {

using base::log::Filter;
using base::log::Level;

struct FilterCase {
    const char* filter_text;
    std::vector<std::pair<const char*, Level>> expected;  // target -> level
    std::vector<std::string> malformed;
};

TEST(LogFilter, ResolvesTargetLevels) {
    // A directive without '=' is either a level, which sets the default, or a target. A target's
    // level also covers what follows it after "::", so korvex::extractor reaches
    // korvex::extractor::pdf but not korvex::extractor_x. When the same target or the default is
    // given twice, the last one wins: "debug,info,korvex=warn,korvex=error" ends with info as the
    // default and error for korvex. Case is ignored in level names but counts in targets.
    const std::vector<FilterCase> cases = {
        {"", {{"korvex::scanner", Level::info}, {"", Level::info}}, {}},
        {"info,korvex::extractor=off",
         {{"korvex::extractor", Level::off},
          {"korvex::extractor::pdf", Level::off},
          {"korvex::scanner", Level::info},
          {"korvex::extractor_x", Level::info},
          {"korvex", Level::info}},
         {}},
        {"warn,korvex=debug,korvex::scanner=error",
         {{"korvex", Level::debug},
          {"korvex::lanes", Level::debug},
          {"korvex::scanner", Level::error},
          {"korvex::scanner::walk", Level::error},
          {"korvexx", Level::warn},
          {"velk_terminal::ipc_guard", Level::warn}},
         {}},
        // Order does not matter for different targets: the longest match wins.
        {"korvex::scanner=error,korvex=debug", {{"korvex::scanner", Level::error}, {"korvex::lanes", Level::debug}}, {}},
        {"off", {{"korvex::scanner", Level::off}, {"velk_terminal", Level::off}}, {}},
        {"debug,info,korvex=warn,korvex=error", {{"drusk", Level::info}, {"korvex::db", Level::error}}, {}},
        {"ERROR,Korvex=Trace", {{"drusk", Level::error}, {"Korvex", Level::trace}, {"korvex", Level::error}}, {}},
        // A bare target turns on everything for it, whole segments only.
        {"error,korvex::scan",
         {{"korvex::scan", Level::trace}, {"korvex::scan::deep", Level::trace}, {"korvex::scanner", Level::error}},
         {}},
        {"  warn , korvex = debug ,,\t",
         {{"drusk", Level::warn}, {"korvex::scanner", Level::debug}}, {}},
        {"debug,korvex=loud,=info,korvex::=warn,::x=warn,a=b=c,k o=error,korvex=,velk_terminal::ipc_guard=trace",
         {{"korvex::scanner", Level::debug}, {"velk_terminal::ipc_guard", Level::trace}, {"a", Level::debug}},
         {"korvex=loud", "=info", "korvex::=warn", "::x=warn", "a=b=c", "k o=error", "korvex="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter_text);
        const auto filter = Filter::parse(c.filter_text);
        for (const auto& [target, level] : c.expected) EXPECT_EQ(filter.level_for(target), level) << target;
        // Malformed directives come back as written and in order, while the good ones beside them
        // still take effect: `korvex=loud` leaves korvex::scanner at the default, debug. Empty
        // pieces between commas are skipped and not reported.
        EXPECT_EQ(filter.malformed(), c.malformed);
    }
}

TEST(LogFilter, EnablesRecordsAtOrAboveTheLevel) {
    const auto filter = Filter::parse("warn,korvex=debug,korvex::extractor=off");
    EXPECT_FALSE(filter.enabled("drusk", Level::info));
    EXPECT_TRUE(filter.enabled("drusk", Level::warn));
    EXPECT_TRUE(filter.enabled("drusk", Level::error));
    EXPECT_FALSE(filter.enabled("korvex::scanner", Level::trace));
    EXPECT_TRUE(filter.enabled("korvex::scanner", Level::debug));
    EXPECT_FALSE(filter.enabled("korvex::extractor", Level::error));
}

// A formatter that counts its calls, to see whether a record was formatted.
struct Counted {
    // A pointer, because the formatter gets its argument as const and the count has to reach the
    // test.
    int* formatted;
};

}  // namespace

// Stands outside the unnamed namespace because a template can be specialized only in a namespace
// that encloses it.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted& counted, fmt::format_context& context) const {
        ++*counted.formatted;
        return fmt::formatter<std::string_view>::format("counted", context);
    }
};

namespace {

// Sends the process-wide logger into a string for one test, then back to stderr.
class LogCapture : public ::testing::Test {
protected:
    void init(std::string_view filter_text) {
        stream_ = std::ostringstream();
        base::log::init(filter_text, std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_));
    }
    // Runs while `stream_` still exists. The sink holds a reference to that stream, so the logger
    // must let go of it before the fixture is destroyed.
    void TearDown() override { base::log::init_from_env(); }

    std::string text() const { return stream_.str(); }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    // Drops the timestamp after checking its shape.
    static std::string without_time(const std::string& line) {
        // Static, so the pattern is compiled once, though the thread test comes here for 800
        // lines.
        static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
        std::smatch match;
        // The prefix matches no expected text, so the caller's check fails and shows the line.
        if (!std::regex_search(line, match, stamp)) return "no timestamp: " + line;
        return match.suffix();
    }

private:
    std::ostringstream stream_;
};

TEST_F(LogCapture, HidesOnlyTheSilencedTarget) {
    // Three of the seven records pass. The two under korvex::extractor fall to `off` whatever
    // their level, and the debug and trace ones lie below info.
    init("info,korvex::extractor=off");
    base::log::info("korvex::scanner", "indexed {} files", 3);
    base::log::error("korvex::extractor", "hidden");
    base::log::warn("korvex::extractor::pdf", "hidden");
    base::log::debug("korvex::scanner", "hidden");
    base::log::trace("korvex::scanner", "hidden");
    base::log::warn("korvex::extractor_x", "shown {}", "too");
    base::log::error("velk_terminal::ipc_guard", "refused {}", "origin");

    const auto captured = lines();
    ASSERT_EQ(captured.size(), 3u) << text();
    EXPECT_EQ(without_time(captured[0]), "INFO korvex::scanner: indexed 3 files");
    EXPECT_EQ(without_time(captured[1]), "WARN korvex::extractor_x: shown too");
    EXPECT_EQ(without_time(captured[2]), "ERROR velk_terminal::ipc_guard: refused origin");
}

TEST_F(LogCapture, WarnsOnceAboutMalformedDirectives) {
    // The default level is error here, yet a WARN line is expected: the notice about bad
    // directives must get out even when the filter would hide a warning.
    init("error,korvex=loud,???");
    const auto captured = lines();
    ASSERT_EQ(captured.size(), 1u) << text();
    EXPECT_EQ(without_time(captured[0]),
              R"(WARN base::log: ignoring malformed log filter directives: "korvex=loud", "???")");
}

TEST_F(LogCapture, FormatsOnlyRecordsThatPass) {
    init("info");
    int formatted = 0;
    // The counter goes up only when the formatter runs, so 0 shows that the level is checked
    // before the message is built.
    base::log::debug("korvex::scanner", "{}", Counted{&formatted});
    EXPECT_EQ(formatted, 0);
    base::log::info("korvex::scanner", "{}", Counted{&formatted});
    EXPECT_EQ(formatted, 1);
}

TEST_F(LogCapture, ThreadsWriteWholeLines) {
    init("info");
    constexpr int threads = 4;
    constexpr int per_thread = 200;
    {
        // The threads are joined when this vector goes out of scope, so the text is read only
        // after the last writer has ended.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < per_thread; ++i) base::log::info("korvex::scanner", "thread {} record {}", t, i);
            });
        }
    }
    const auto captured = lines();
    ASSERT_EQ(captured.size(), static_cast<std::size_t>(threads * per_thread));
    // Two records mixed into one line would fail this pattern even if the number of lines came out
    // right.
    const std::regex whole(R"(INFO korvex::scanner: thread \d record \d+)");
    for (const auto& line : captured) EXPECT_TRUE(std::regex_match(without_time(line), whole)) << line;
}

}  // namespace
