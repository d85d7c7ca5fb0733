#pragma once
// The process log written into a string for one test, and put back after.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "base/log.hpp"

namespace velk_testing {

class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "debug") : sink_(std::make_shared<Sink>()) {
        base::log::init(filter, sink_);
    }
    ~LogCapture() { base::log::init_from_env(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        base::log::flush();
        return sink_->text();
    }
    bool has(std::string_view needle) const { return text().find(needle) != std::string::npos; }
    std::size_t count(std::string_view needle) const {
        const std::string all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
        return n;
    }

private:
    // Owns its text: the log keeps every sink it was given, and a detached
    // worker may still write a line after the test has ended.
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string text() {
            const std::lock_guard lock(mutex_);
            return text_;
        }

    private:
        void sink_it_(const spdlog::details::log_msg& message) override {
            spdlog::memory_buf_t line;
            formatter_->format(message, line);
            text_.append(line.data(), line.size());
        }
        void flush_() override {}

        std::string text_;
    };

    std::shared_ptr<Sink> sink_;
};

}  // namespace velk_testing
