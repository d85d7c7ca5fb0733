#pragma once
// Received mail is outside input: it is parsed only in korvex-reader
// processes (the content engine's mail reader), never in this process. A
// message the reader fails on, or that crashes it, reads as not a mail.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "korvex/extractor/mail.hpp"
#include "korvex/extractor/reader_pool.hpp"

namespace velk_terminal::mail::reading {

using korvex::extractor::email::Attachment;
using korvex::extractor::email::Mail;

class MailReader {
public:
    virtual ~MailReader() = default;
    // Nothing when the file is not a readable mail. The text is its start,
    // the first 64 KiB: what the store keeps of it is a preview.
    virtual std::optional<Mail> parse(const std::filesystem::path& file) = 0;
    // The message's attachments in its order; none when it is not a mail.
    virtual std::vector<Attachment> attachments(const std::filesystem::path& file) = 0;
};

// Over one reader process of `program` (korvex-reader), started on first use
// and again after a crash.
class ReaderProcess final : public MailReader {
public:
    explicit ReaderProcess(std::filesystem::path program) : program_(std::move(program)) {}

    std::optional<Mail> parse(const std::filesystem::path& file) override;
    std::vector<Attachment> attachments(const std::filesystem::path& file) override;

private:
    korvex::extractor::reader_pool::ReaderPool* pool();

    std::filesystem::path program_;
    std::mutex lock_;
    std::unique_ptr<korvex::extractor::reader_pool::ReaderPool> pool_;
};

// The reader's facts of a "mail" reading as a Mail; nothing when they do not fit.
std::optional<Mail> mail_of(std::string_view facts);

}  // namespace velk_terminal::mail::reading
