// The chat's file commands through the router, as the page calls them, with
// this machine signed in on the stand-in beside another account, a real
// reader process for previews and a Downloads folder in a temp folder.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "command_harness.hpp"
#include "morva/client/media.hpp"
#include "platform/secret_store.hpp"
#include "velk_chat/chat_accounts.hpp"
#include "velk_terminal/commands/velk_chat/files.hpp"
#include "velk_terminal/commands/velk_chat/people.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace fs = std::filesystem;
namespace v0 = morva::proto::v0;
namespace media = morva::client::media;
namespace reader_pool = korvex::extractor::reader_pool;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Account = velk_testing::ChatAccounts::Account;
using velk_testing::got;
using velk_testing::ok;

// Reads at most 1 GiB; a failed read is reported through ok.
std::string bytes_of(const fs::path& path) { return ok(base::read_file(path, std::size_t{1} << 30)); }

// Passing an error_code makes a missing folder list as empty where the plain iterator would throw.
// Names are sorted for comparison, and a space sorts before a dot, so "paper (2).pdf" comes ahead
// of "paper.pdf".
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) names.push_back(item.path().filename());
    std::ranges::sort(names);
    return names;
}

// The people, file and sign-in commands share one holder_, so signing in through the router is
// what gives the file commands their link. TempFiles is a base class, so temp exists before the
// members whose initialisers use it.
class FileCommands : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    // holder_ has to exist before the three registrations that take it. The callbacks capture this
    // and read downloads_ and readers_ when called, so a test can reset either one after set-up
    // and the next command sees the change.
    void SetUp() override {
        holder_ = Holder::create({.store = store_,
                                  .hosts = [this] { return std::vector<std::string>{service_.url()}; },
                                  .client = settings::client_info(),
                                  .emit = [](std::string_view, const nlohmann::ordered_json&) {}});
        // Opens the database on demand; registering the commands does not create velk.db, which
        // the test without a link relies on.
        const OpenAppDb db = [this] { return base::sqlite::Connection::open(temp.path() / "velk.db", {}); };
        ASSERT_TRUE(register_people_commands(harness_.router, {.holder = holder_, .open_db = db}));
        ASSERT_TRUE(register_file_commands(harness_.router,
                                           {.holder = holder_,
                                            .downloads = [this] { return downloads_; },
                                            .readers = [this] { return readers_ ? readers_.get() : nullptr; }}));
        ASSERT_TRUE(register_signin_commands(
            harness_.router, {.holder = holder_,
                              .open_db = db,
                              .machine_name = [] { return std::string("desk"); },
                              .after_sign_in = [] {},
                              .timings = {.handshake_timeout = 5s, .answer_timeout = 5s, .ping_every = 25s}}));
    }
    // TearDown runs before the members are destroyed, so letting go happens while the holder and
    // the account service still exist.
    void TearDown() override { live::let_go(); }

    // Signs this machine in under its own number, ending 801, so the other account must use a
    // different one. The code is only entered after the send step, and the chat can only be opened
    // once the link is up. Returns the id of the chat with that account.
    std::string sign_in_with(const Account& other) {
        harness_.value("velk_signin_send", {{"phone", "+447700900801"}});
        harness_.value("velk_signin_code", {{"code", velk_testing::ChatAccounts::code}});
        return harness_.value("velk_chat_open_with", {{"accountId", other.id}});
    }
    // A file `who` sends into the chat, its bytes uploaded first.
    static std::uint64_t send_file(const Account& who, const std::string& chat_id, const std::string& name,
                                   std::string bytes) {
        // The upload has to finish first because the message is built from what it returns. Bytes
        // are taken by value and moved on, so a caller keeps its own copy to compare with. They
        // are declared as a PDF whatever they hold.
        const auto uploaded = got(who.client->upload(std::move(bytes), "application/pdf"));
        return got(who.client->send(chat_id, uploaded.as_file(name)).wait()).seq;
    }
    static std::uint64_t say(const Account& who, const std::string& chat_id, const std::string& text) {
        return ok(velk_terminal::velk_chat::chats::messages::send(*who.client, chat_id, text, {}, 0)).seq;
    }
    // The entry `seq` as `reader` sees it.
    static v0::Entry entry_at(const Account& reader, const std::string& chat_id, std::uint64_t seq) {
        // Asks for the one newest entry below seq + 1, which is seq itself when it exists. When it
        // does not, an older entry can come back: asking for 6 in a chat that ends at 5 yields 5.
        // Callers that care must check the seq of the result.
        v0::Request::Kind ask;
        ask.set_get_history(v0::GetHistory{.chat_id = chat_id, .before_seq = seq + 1, .limit = 1});
        const auto answer = got(reader.client->request(std::move(ask)));
        // ASSERT macros need a void function, so the failure is recorded and an empty entry
        // returned, which lets the calling test carry on without indexing an empty list.
        if (!answer.history() || answer.history()->entries.empty()) {
            ADD_FAILURE() << "no entry " << seq;
            return {};
        }
        return answer.history()->entries[0];
    }
    // The output path goes last on the command line, and its extension decides the format
    // ImageMagick writes.
    fs::path convert(std::vector<std::string> args, const std::string& name) {
        const auto path = temp.path() / name;
        args.push_back(path.string());
        ok(velk_testing::run_tool("/usr/bin/convert", args));
        return path;
    }

    // Declaration order matters down to store_: the keychain is built on the platform store and
    // store_ on the keychain, and destruction runs the other way round.
    velk_testing::ChatAccounts service_;
    platform::MemorySecretStore platform_store_;
    session::Keychain keychain_{platform_store_};
    session::ReadOnce store_{keychain_};
    // Only a path at first; no folder is made. Emptying it stands for a machine with no Downloads
    // folder.
    std::optional<fs::path> downloads_ = temp.path() / "Downloads";
    // A single worker process is started for each test. Resetting the pointer makes the readers
    // callback return null.
    std::unique_ptr<reader_pool::ReaderPool> readers_ =
        ok(reader_pool::ReaderPool::start({.program = KORVEX_READER_PATH, .workers = 1}));
    std::shared_ptr<Holder> holder_;
    velk_testing::CommandHarness harness_;
};

// The file to send really exists, so the missing link is the only thing left to refuse. No
// Downloads folder and no velk.db afterwards show that neither command got as far as the disk.
TEST_F(FileCommands, WithoutALinkBothAnswerTheLinksTextAndTouchNothing) {
    const auto file = write("note.txt", "hello");
    const struct {
        const char* command;
        json args;
    } calls[] = {
        {"velk_chat_save", {{"chatId", "c"}, {"seq", 1}}},
        {"velk_chat_send_file", {{"chatId", "c"}, {"path", file.string()}}},
    };
    for (const auto& [command, args] : calls) EXPECT_EQ(harness_.error(command, args), not_signed_in_text) << command;
    EXPECT_FALSE(fs::exists(*downloads_));
    EXPECT_FALSE(fs::exists(temp.path() / "velk.db"));
}

// Nobody is signed in here, yet the expected text is about the arguments and not the link, so the
// shape is checked before the link is. The cases cover a missing key, a negative seq, a number for
// a string and an array for a path.
TEST_F(FileCommands, ArgumentsOfTheWrongShapeAreRefusedBeforeAnythingRuns) {
    const struct {
        const char* command;
        json args;
    } calls[] = {
        {"velk_chat_save", {{"chatId", "c"}}},
        {"velk_chat_save", {{"chatId", "c"}, {"seq", -1}}},
        {"velk_chat_save", {{"chatId", 7}, {"seq", 1}}},
        {"velk_chat_send_file", {{"chatId", "c"}}},
        {"velk_chat_send_file", {{"chatId", "c"}, {"path", json::array()}}},
    };
    for (const auto& [command, args] : calls) {
        const auto refused = harness_.error(command, args);
        EXPECT_TRUE(refused.starts_with("invalid args `")) << command << " " << args.dump() << ": " << refused;
    }
}

TEST_F(FileCommands, SavesIntoDownloadsUnderFreeNamesWithTheSendersBytes) {
    auto& bea = service_.sign_in("+447700900802");
    const auto chat = sign_in_with(bea);
    const std::string pdf = "%PDF-1.4\n1 0 obj <<>> endobj\n%%EOF\n";
    const auto seq = send_file(bea, chat, "paper.pdf", pdf);
    const auto text = say(bea, chat, "just words");

    // The folder is made when it is missing.
    EXPECT_EQ(harness_.value("velk_chat_save", {{"chatId", chat}, {"seq", seq}}), (*downloads_ / "paper.pdf").string());
    // Saving the same message again must leave the first copy alone and take the next free name.
    EXPECT_EQ(harness_.value("velk_chat_save", {{"chatId", chat}, {"seq", seq}}),
              (*downloads_ / "paper (2).pdf").string());
    EXPECT_EQ(bytes_of(*downloads_ / "paper.pdf"), pdf);
    EXPECT_EQ(bytes_of(*downloads_ / "paper (2).pdf"), pdf);

    // This seq is a real message in the chat, so the refusal is about its having no attachment.
    // The listing below confirms that no empty file was left behind.
    EXPECT_EQ(harness_.error("velk_chat_save", {{"chatId", chat}, {"seq", text}}),
              "That message has no picture or file to save.");
    EXPECT_EQ(listing(*downloads_), (std::vector<std::string>{"paper (2).pdf", "paper.pdf"}));

    downloads_.reset();
    EXPECT_EQ(harness_.error("velk_chat_save", {{"chatId", chat}, {"seq", seq}}),
              "This computer has no Downloads folder.");
}

// Where the platform names no Downloads folder the page gives one; a folder
// given is used whether or not a Downloads folder is known.
TEST_F(FileCommands, AFolderGivenIsSavedIntoAndWithoutOneTheRefusalNamesDownloads) {
    // The cases run in order against one folder and depend on each other: the first saves
    // "paper.pdf" into chosen, so the third, saving there again, must answer "paper (2).pdf".
    // Moving or removing a saving case changes the names the others expect.
    auto& bea = service_.sign_in("+447700900804");
    const auto chat = sign_in_with(bea);
    const auto seq = send_file(bea, chat, "paper.pdf", "%PDF-1.4\n%%EOF\n");
    const auto chosen = temp.path() / "chosen";
    fs::create_directories(chosen);
    const auto not_a_folder = write("plain.txt", "words");
    const struct {
        const char* name;
        bool downloads_known;
        std::optional<std::string> folder;
        std::string answer;  // the saved path, or the refusal
        bool saved;
    } cases[] = {
        {"no Downloads folder, a folder given", false, chosen.string(), (chosen / "paper.pdf").string(), true},
        {"no Downloads folder, none given", false, std::nullopt, "This computer has no Downloads folder.", false},
        {"a Downloads folder, a folder given", true, chosen.string(), (chosen / "paper (2).pdf").string(), true},
        {"a relative folder", false, "Downloads", "Downloads is not a whole path.", false},
        {"a folder that is not there", false, (temp.path() / "gone").string(),
         (temp.path() / "gone").string() + " is not a folder.", false},
        {"a file for a folder", false, not_a_folder.string(), not_a_folder.string() + " is not a folder.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.downloads_known)
            downloads_ = temp.path() / "Downloads";
        else
            downloads_.reset();
        json args{{"chatId", chat}, {"seq", seq}};
        // With no folder to give, the key is left out altogether, not sent as null.
        if (c.folder) args["folder"] = *c.folder;
        if (c.saved) {
            EXPECT_EQ(harness_.value("velk_chat_save", args), c.answer);
            EXPECT_EQ(bytes_of(c.answer), "%PDF-1.4\n%%EOF\n");
        } else {
            EXPECT_EQ(harness_.error("velk_chat_save", args), c.answer);
        }
    }
    EXPECT_EQ(listing(chosen), (std::vector<std::string>{"paper (2).pdf", "paper.pdf"}));
    // One case had this path as its Downloads folder and still saved into chosen, so its absence
    // shows that the given folder wins. The next check shows that a missing given folder is
    // refused and not created.
    EXPECT_FALSE(fs::exists(temp.path() / "Downloads"));
    EXPECT_FALSE(fs::exists(temp.path() / "gone"));
}

// A picture's line has an empty name, the text "[Photo]" and its pixel size, 300 by 200 as drawn.
// Any other file keeps its name, also in the text, and reports 0 by 0.
TEST_F(FileCommands, SendsToTheWholeChatAndAnswersTheSentLine) {
    auto& bea = service_.sign_in("+447700900803");
    const auto chat = sign_in_with(bea);
    const auto png = convert({"-size", "300x200", "gradient:navy-gold"}, "chart.png");
    const auto pdf = write("paper.pdf", "%PDF-1.4\n%%EOF\n");
    const struct {
        fs::path path;
        const char* kind;
        const char* name;  // on the line
        const char* text;
        std::uint32_t width;
        std::uint32_t height;
    } cases[] = {
        {png, "picture", "", "[Photo]", 300, 200},
        {pdf, "file", "paper.pdf", "[File] paper.pdf", 0, 0},
    };
    for (const auto& c : cases) {
        const auto line = harness_.value("velk_chat_send_file", {{"chatId", chat}, {"path", c.path.string()}});
        ASSERT_TRUE(line["attachment"].is_object()) << line.dump();
        const auto& attachment = line["attachment"];
        EXPECT_EQ(line["mine"], true);
        EXPECT_EQ(line["text"], c.text);
        EXPECT_EQ(attachment["kind"], c.kind);
        EXPECT_EQ(attachment["name"], c.name);
        // The size on the line must match the file on disk, so the picture goes out whole and not
        // as a reduced copy.
        EXPECT_EQ(attachment["bytes"], fs::file_size(c.path));
        EXPECT_EQ(attachment["width"], c.width);
        EXPECT_EQ(attachment["height"], c.height);
        const std::string thumbnail = attachment["thumbnail"];
        // Holds in both directions: the picture must carry a JPEG preview, although the source is
        // a PNG, and the PDF must not carry one.
        EXPECT_EQ(thumbnail.starts_with("data:image/jpeg;base64,"), std::string_view(c.kind) == "picture");

        // For the whole chat: the other account sees it, with the sent bytes.
        const auto seen = entry_at(bea, chat, line["seq"]);
        // The digest in the entry is compared with one computed from the local file, which checks
        // the bytes without downloading them.
        const auto attached = media::Attachment::of(seen);
        ASSERT_TRUE(attached) << c.path;
        EXPECT_EQ(attached->sha256, media::sha256_of(bytes_of(c.path))) << c.path;
    }
}

TEST_F(FileCommands, WhatCannotBeSentSaysWhyAndSendsNothing) {
    auto& bea = service_.sign_in("+447700900804");
    const auto chat = sign_in_with(bea);
    // Serves as the last known entry; the check at the end looks for anything after it.
    const auto before = say(bea, chat, "before");
    const auto folder = temp.path() / "album";
    fs::create_directory(folder);
    const auto big = temp.path() / "big.bin";
    {
        // ftruncate sets the length without writing data, so the file is large in name but takes
        // almost no disk space. 104,857,601 is 100 x 1024 x 1024 plus one, a single byte over the
        // limit. The descriptor closes with this block, before the file is offered for sending.
        const base::UniqueFd fd(::open(big.c_str(), O_CREAT | O_WRONLY, 0600));
        ASSERT_EQ(::ftruncate(fd.get(), 104'857'601), 0);
    }
    const struct {
        fs::path path;
        std::string refusal;
    } cases[] = {
        {folder, "album is not a file."},
        {big, "big.bin is too large: a file is at most 100 MB."},
        {temp.path() / "gone.txt", "gone.txt: No such file or directory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(harness_.error("velk_chat_send_file", {{"chatId", chat}, {"path", c.path.string()}}), c.refusal);

    // From here the readers callback returns null. Even a plain text file is then refused, so a
    // reader is needed whatever the type of the file.
    readers_.reset();
    EXPECT_EQ(harness_.error("velk_chat_send_file", {{"chatId", chat}, {"path", write("a.txt", "a").string()}}),
              "no reader can make the picture's preview");
    // Asks for the entry after the baseline. If the baseline is 5, this requests 6 and must get 5
    // back; a 6 would mean that one of the refused files had gone out.
    EXPECT_EQ(entry_at(bea, chat, before + 1).seq, before) << "something was sent";
}

}  // namespace
}  // namespace velk_terminal::commands::velk_chat
