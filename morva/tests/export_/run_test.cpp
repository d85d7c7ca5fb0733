// Whole exports of an account on the stand-in service and its object
// storage, through the real client: what the zip holds, what was asked of
// the service, the progress told, and that a failure leaves neither the work
// folder nor a zip behind. The move into place is failed through its seams.

#include "morva/export_/run.hpp"

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "morva/client/media.hpp"
#include "morva/export_/archive.hpp"
#include "morva/export_/placement.hpp"

#include "../client/standin_accounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace morva::export_::run {
namespace {

namespace fs = std::filesystem;
namespace v0 = proto::v0;
using client::testing::Account;
using client::testing::StandIn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velk_testing::ok;
using Case = v0::Request::Kind::Case;

const std::string picture = "\x89PNG shared between two chats";

class RunTest : public ::testing::Test {
protected:
    // Ana makes the exports, the name of Bo holds markup and that of Cy is blank, so chat titles
    // meet both cases. Ana opens both chats; the account's own chat is there besides and stays
    // without messages.
    void SetUp() override {
        const Account a = standin_.sign_in("+447700900301");
        const Account b = standin_.sign_in("+447700900302");
        const Account c = standin_.sign_in("+447700900303");
        ana_id_ = a.account_id;
        ana_ = start(a, "Ana");
        bo_ = start(b, "Bo <b>");
        cy_ = start(c, "   ");
        ab_ = open_chat(*ana_->client, b.account_id, "ab");
        ac_ = open_chat(*ana_->client, c.account_id, "ac");
    }

    // Uses ADD_FAILURE and a nullopt because a fatal assertion needs a function that returns void.
    // The name is set by a request of its own, whose client_msg_id is made from the account id so
    // that the three differ.
    std::optional<client::Started> start(const Account& account, const std::string& name) {
        auto started = client::Client::start(standin_.config(account), {});
        if (!started) {
            ADD_FAILURE() << started.error().debug();
            return std::nullopt;
        }
        v0::Request::Kind set;
        set.set_set_profile(v0::SetProfile{.display_name = name, .client_msg_id = "name-" + account.account_id});
        EXPECT_TRUE(started->client->request(std::move(set)));
        return std::move(*started);
    }

    static std::string open_chat(const client::Client& from, const std::string& peer, const std::string& key) {
        v0::Request::Kind open;
        open.set_open_direct_chat(v0::OpenDirectChat{.peer_account_id = peer, .client_msg_id = "open-" + key});
        auto opened = from.request(open);
        EXPECT_TRUE(opened && opened->chat_opened());
        return opened && opened->chat_opened() ? opened->chat_opened()->chat_id : "";
    }

    // Waits for the answer before it returns, so messages said one after another get their seqs in
    // that order. A failure is reported and gives 0.
    static std::uint64_t say(const client::Client& from, const std::string& chat, v0::Body body) {
        auto sent = from.send(chat, std::move(body)).wait();
        EXPECT_TRUE(sent) << sent.error().debug();
        return sent ? sent->seq : 0;
    }
    static v0::Body text(const std::string& words) {
        v0::Body body;
        body.kind.set_text().text = words;
        return body;
    }
    // Uploads once, as Ana, and returns a body that can be sent more than once. A failed upload is
    // reported and leaves an empty Uploaded, so the test runs on instead of reading a value that
    // is not there.
    v0::Body picture_body(const std::string& bytes) {
        auto sent = ana().upload(bytes, "image/png");
        EXPECT_TRUE(sent) << sent.error().debug();
        const client::media::Uploaded uploaded = sent.value_or(client::media::Uploaded{});
        v0::Body body;
        body.kind.set_media(v0::Media{
            .media_id = uploaded.media_id, .mime = uploaded.mime, .bytes = uploaded.bytes, .sha256 = uploaded.sha256});
        return body;
    }

    const client::Client& ana() const { return *ana_->client; }
    fs::path target() const { return temp_.temp.path() / "out.zip"; }

    std::size_t asked(Case kind) {
        std::size_t count = 0;
        for (const auto& frame : standin_.server().received()) {
            const auto* request = frame.body.request();
            count += request && request->kind.which() == kind ? 1 : 0;
        }
        return count;
    }

    // Clears the steps first, so a test with two exports sees those of the last one. Without a
    // choice of chats all of them are exported. Tests pass other seams to make the move into place
    // fail.
    base::Result<Done> export_now(const placement::Seams* seams = &placement::system_calls()) {
        steps_.clear();
        return export_chats(ana(), {.target = target(),
                                    .chosen = std::nullopt,
                                    .offset_minutes = 480,
                                    .progress = [this](const Progress& p) { steps_.push_back(p); },
                                    .seams = seams});
    }

    // The zip unpacked, by Info-ZIP's unzip; the one top folder's path.
    fs::path unpacked() {
        // The folder name is fixed, and unzip asks before it overwrites files, so a test that
        // unpacks and then exports again removes this folder in between.
        const fs::path out = temp_.temp.path() / "unpacked";
        const auto ran = ok(
            base::process::run({.program = "/usr/bin/unzip", .args = {"-q", target().string(), "-d", out.string()}}));
        EXPECT_TRUE(ran.success()) << ran.stderr_data;
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
        return fs::directory_iterator(out)->path();
    }

    // Only the zip (or nothing) is left in the target's folder.
    std::set<std::string> left_in_folder() const {
        // Lists "unpacked" as well once unpacked() has run, so a test either asks before that or
        // expects the name in the set.
        std::set<std::string> names;
        for (const auto& item : fs::directory_iterator(temp_.temp.path())) names.insert(item.path().filename());
        return names;
    }

    static std::string read(const fs::path& path) { return ok(base::read_file(path, 1 << 24)); }

    velk_testing::TempFiles temp_;
    // Declared ahead of the clients and so destroyed after them: the service outlives the clients
    // that talk to it.
    StandIn standin_;
    std::string ana_id_;
    std::optional<client::Started> ana_, bo_, cy_;
    std::string ab_, ac_;
    std::vector<Progress> steps_;
};

TEST_F(RunTest, TwoChatsSharingAPictureStoreItOnceAndLinkItFromBoth) {
    // One upload, sent in two chats: both messages carry the same media id and digest, which is
    // what lets the export fetch and store it once.
    const v0::Body shared = picture_body(picture);
    say(ana(), ab_, text("hello Bo"));
    say(ana(), ab_, shared);
    say(*bo_->client, ab_, text("nice"));
    say(ana(), ac_, shared);

    // The steps told on the way are checked at the end: the first chat has nothing to read, the
    // second reads 3 and fetches 1 of 1, and the third reads 1 and fetches nothing, since its
    // picture is already there.
    const Done done = ok(export_now());
    EXPECT_EQ(done.path, target());
    EXPECT_EQ(done.bytes, fs::file_size(target()));
    EXPECT_EQ(done.chats, 3u) << "the account's own chat, listed first, and the two";
    EXPECT_EQ(done.messages, 4u);
    EXPECT_EQ(done.media, 1u);
    EXPECT_EQ(done.media_missing, 0u);
    EXPECT_EQ(asked(Case::get_media), 1u);
    EXPECT_EQ(left_in_folder(), (std::set<std::string>{"out.zip"}));

    const fs::path root = unpacked();
    EXPECT_TRUE(root.filename().string().starts_with("velk-export-"));
    const std::string path = "media/" + base::to_hex(client::media::sha256_of(picture)) + ".png";
    EXPECT_EQ(read(root / path), picture);
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "media"), fs::directory_iterator()), 1);
    const std::string first = read(root / "chats" / archive::safe(ab_) / "messages.md");
    const std::string second = read(root / "chats" / archive::safe(ac_) / "messages.md");
    EXPECT_THAT(first, HasSubstr("# Bo \\<b>\n"));
    EXPECT_THAT(second, HasSubstr("# Chat\n")) << "a blank name titles the chat Chat";
    EXPECT_THAT(first, HasSubstr("![Photo](../../" + path + ")"));
    EXPECT_THAT(second, HasSubstr("![Photo](../../" + path + ")"));
    EXPECT_THAT(read(root / "index.html"), HasSubstr("Exported from Velk for Ana on "));
    EXPECT_THAT(read(root / "manifest.json"), HasSubstr("\"utc_offset_minutes\": 480"));

    EXPECT_THAT(read(root / "index.html"), HasSubstr(">File Transfer</a><span class=\"of\">no messages</span>"));
    // The empty chat reads no page, so it tells no "read".
    EXPECT_THAT(steps_, ElementsAre(Progress{"chat", 1, 3}, Progress{"chat", 2, 3}, Progress{"read", 3, 0},
                                    Progress{"fetched", 1, 1}, Progress{"chat", 3, 3}, Progress{"read", 1, 0},
                                    Progress{"zipping", 0, 0}));
}

TEST_F(RunTest, ALongChatIsReadInPagesAndWrittenOldestFirst) {
    // At 200 a page, 450 messages make two full pages and one of 50. The progress counts add up,
    // 200, 400, 450, and the short page ends the reading, so no fourth request is made for this
    // chat.
    for (int i = 1; i <= 450; ++i) say(ana(), ab_, text("message " + std::to_string(i)));
    const Done done = ok(export_now());
    EXPECT_EQ(done.messages, 450u);
    std::vector<Progress> reads;
    for (const auto& step : steps_)
        if (step.stage == "read") reads.push_back(step);
    EXPECT_THAT(reads, ElementsAre(Progress{"read", 200, 0}, Progress{"read", 400, 0}, Progress{"read", 450, 0}));
    const std::string lines = read(unpacked() / "chats" / archive::safe(ab_) / "messages.jsonl");
    std::vector<std::string> seqs;
    std::istringstream in(lines);
    // The key with its quotes and colon is 7 characters long, so the piece cut out begins at the
    // number. Four characters hold up to three digits and the closing quote.
    for (std::string line; std::getline(in, line);) seqs.push_back(line.substr(line.find("\"seq\":\"") + 7, 4));
    ASSERT_EQ(seqs.size(), 450u);
    // The closing quote belongs to the check: without it 10 or 100 would pass for 1.
    EXPECT_TRUE(seqs.front().starts_with("1\""));
    EXPECT_TRUE(seqs.back().starts_with("450\""));
    EXPECT_EQ(asked(Case::get_history), 1u + 3u + 1u)
        << "three pages of one chat, one empty answer each for the others";
}

TEST_F(RunTest, AMediumTheServiceCannotFindIsSkippedAndAnyOtherFailureEndsTheExport) {
    say(ana(), ab_, picture_body(picture));
    v0::Response not_found;
    not_found.kind.set_error(v0::Status{.code = v0::Status::Code::CODE_NOT_FOUND, .message = "no such file"});
    // This answer serves one request: the second export below gets past get_media and fails at the
    // file store instead.
    standin_.server().arm(Case::get_media, {.answer = not_found});
    const Done done = ok(export_now());
    EXPECT_EQ(done.media, 0u);
    EXPECT_EQ(done.media_missing, 1u);
    EXPECT_THAT(steps_, ::testing::Contains(Progress{"fetched", 1, 1}));
    EXPECT_THAT(read(unpacked() / "chats" / archive::safe(ab_) / "messages.md"),
                HasSubstr("*Photo (not in this archive)*"));

    fs::remove(target());
    // Now the object storage fails and not the service, so a broken download must not be taken for
    // a missing file.
    standin_.server().storage().arm(standin::Misbehave{.kind = standin::Misbehave::Kind::drop});
    fs::remove_all(temp_.temp.path() / "unpacked");
    const auto failed = export_now();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message, HasSubstr("the file store: "));
    EXPECT_TRUE(left_in_folder().empty());
}

TEST_F(RunTest, HistoryAnsweredWithAnotherArmEndsTheExport) {
    v0::Response other;
    // A well-formed answer of another kind and not an error status, so the export has to check
    // which arm it was given.
    other.kind.set_ok();
    standin_.server().arm(Case::get_history, {.answer = other});
    const auto failed = export_now();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "the server answered a page of history with Ok(Ok)");
    EXPECT_TRUE(left_in_folder().empty());
}

TEST_F(RunTest, ATargetThatIsThereBeforeOrAppearsDuringTheRunIsNeverTouched) {
    ok(base::write_file_atomic(target(), "mine", 0644));
    const auto before = asked(Case::get_history);
    const auto refused = export_now();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, target().string() + " is already there; save it somewhere else");
    EXPECT_EQ(asked(Case::get_history), before) << "nothing was fetched";
    EXPECT_EQ(read(target()), "mine");

    fs::remove(target());
    // Someone else's file lands at the target while the zip is written.
    placement::Seams racing = placement::system_calls();
    // Stands in for the step that gives the finished zip its name. The real link call then fails
    // because the name exists, where a rename would have replaced the other file.
    racing.link = [this](const char* from, const char* to) {
        std::ofstream(target()) << "theirs";
        return ::link(from, to);
    };
    const auto raced = export_now(&racing);
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error().message, target().string() + " is already there; save it somewhere else");
    EXPECT_EQ(read(target()), "theirs");
    EXPECT_EQ(left_in_folder(), (std::set<std::string>{"out.zip"}));
}

TEST_F(RunTest, WithoutHardLinksTheZipIsCopiedAndABrokenCopyKeepsThePart) {
    say(ana(), ab_, text("hi"));
    placement::Seams no_links = placement::system_calls();
    // Behaves like the system call, with -1 and the cause in errno. EXDEV says that the two names
    // lie on different file systems, and the export answers it by copying the zip.
    no_links.link = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
    };
    const Done copied = ok(export_now(&no_links));
    EXPECT_EQ(copied.bytes, fs::file_size(target()));
    EXPECT_THAT(read(unpacked() / "chats" / archive::safe(ab_) / "messages.md"), HasSubstr("> hi"));
    EXPECT_EQ(left_in_folder(), (std::set<std::string>{"out.zip", "unpacked"}));

    fs::remove(target());
    fs::remove_all(temp_.temp.path() / "unpacked");
    // Built on no_links, because a hard link that worked would leave nothing to copy.
    placement::Seams broken = no_links;
    // The first call writes at most 100 bytes and returns that short count; the next one, for the
    // rest, fails with ENOSPC. So the copy breaks with a piece of the target already written, and
    // that piece must go while the part stays.
    broken.write = [written = std::size_t{0}](int fd, const void* bytes, std::size_t size) mutable -> ssize_t {
        if (written > 0) {
            errno = ENOSPC;
            return -1;
        }
        written += size;
        return ::write(fd, bytes, std::min<std::size_t>(size, 100));
    };
    const auto failed = export_now(&broken);
    ASSERT_FALSE(failed);
    const fs::path part = target().string() + ".part";
    EXPECT_EQ(failed.error().message,
              target().string() + ": " + std::strerror(ENOSPC) + "; what was made is kept as " + part.string());
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_EQ(left_in_folder(), (std::set<std::string>{"out.zip.part"}));

    // The kept part is never emptied: the next export writes beside it.
    const auto before = fs::file_size(part);
    // Runs with the system's own calls again. The name out.zip.part is taken, so this export needs
    // another part name, and that file is gone at the end.
    ok(export_now());
    EXPECT_EQ(fs::file_size(part), before);
    EXPECT_EQ(left_in_folder(), (std::set<std::string>{"out.zip", "out.zip.part"}));
}

TEST_F(RunTest, NamesAreAskedOncePerExportInBatchesOfAHundred) {
    Names names;
    std::set<std::string> ids{"", ana_id_};
    // With the id of Ana these make 150, since the empty id is not asked for: one batch of 100 and
    // one of 50.
    for (int i = 0; i < 149; ++i) ids.insert(fmt::format("unknown-{:03}", i));
    const auto before = asked(Case::get_profiles);
    const auto first = ok(names.of(ana(), ids));
    EXPECT_EQ(first, (std::map<std::string, std::string>{{ana_id_, "Ana"}})) << "ids without a profile are left out";
    EXPECT_EQ(asked(Case::get_profiles) - before, 2u) << "150 ids in batches of 100";
    // No profile was found for unknown-000, and that is remembered too; otherwise it would be
    // asked for again here.
    const auto again = ok(names.of(ana(), {ana_id_, "unknown-000"}));
    EXPECT_EQ(again, first);
    EXPECT_EQ(asked(Case::get_profiles) - before, 2u) << "nothing asked twice";
}

}  // namespace
}  // namespace morva::export_::run
