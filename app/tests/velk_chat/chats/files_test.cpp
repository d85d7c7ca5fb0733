#include "velk_terminal/velk_chat/chats/files.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/live_mark.hpp"
#include "korvex/extractor/picture.hpp"
#include "velk_chat/chat_accounts.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace files = velk_terminal::velk_chat::chats::files;
namespace media = morva::client::media;
namespace v0 = morva::proto::v0;
namespace fs = std::filesystem;
namespace reader_pool = korvex::extractor::reader_pool;
using velk_testing::ok;

// 100 × 1024 × 1024 bytes, which the error texts call 100 MB. A file of exactly this size is
// accepted, one byte more is not.
constexpr std::uint64_t limit = 104'857'600;

// The cap of 256 MiB lies well above the attachment limit, so the largest test file can be read
// back whole.
std::string bytes_of(const fs::path& path) { return ok(base::read_file(path, 256u << 20)); }

// Gives a file its size without writing data; the hole reads back as zeros. The stream comes first
// because truncate needs an existing file. A failed ASSERT leaves this helper but not the test
// that called it.
void sparse(const fs::path& path, std::uint64_t size) {
    std::ofstream(path).close();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// Everything in the folder, hidden names too.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    // With an error code given, a folder that does not exist yields an empty list instead of an
    // exception. The names are sorted because a directory is read in no set order.
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(folder, missing)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

// The type comes from the text after the last dot of the last path part, in any letter case. A
// leading dot alone starts no extension, so .md is unknown while .hidden.txt is text, and dir.png/
// has an empty last part. An ending without an entry, such as heif, falls back to
// application/octet-stream.
TEST(ChatFileTypes, MimeOfFollowsTheExtension) {
    const struct {
        const char* path;
        const char* mime;
    } cases[] = {
        {"Report.PDF", "application/pdf"},
        {"a.JPEG", "image/jpeg"},
        {"x/y/photo.jpg", "image/jpeg"},
        {"archive.tar.gz", "application/octet-stream"},
        {".md", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"notes.md", "text/markdown"},
        {"run.LOG", "text/plain"},
        {"a.txt", "text/plain"},
        {"t.csv", "text/csv"},
        {"d.json", "application/json"},
        {"z.zip", "application/zip"},
        {"p.png", "image/png"},
        {"g.gif", "image/gif"},
        {"w.webp", "image/webp"},
        {"h.HEIC", "image/heic"},
        {"h.heif", "application/octet-stream"},
        {"s.mp3", "audio/mpeg"},
        {"v.mp4", "video/mp4"},
        {"trailing.", "application/octet-stream"},
        {"bad.\xff", "application/octet-stream"},
        {"dir.png/", "application/octet-stream"},
        {".hidden.txt", "text/plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(files::mime_of(c.path), c.mime) << c.path;
}

TEST(ChatFileNames, LocalNameKeepsOnlyACleanedLastPart) {
    // With ".pdf" this makes 300 bytes. The saved name keeps the extension and shortens the stem:
    // 196 + 4 = 200 bytes.
    const std::string a296(296, 'a');
    const std::string e150 = [] {
        std::string text;
        for (int i = 0; i < 150; ++i) text += "é";
        return text;
    }();
    // A name is cut between characters, not inside one. Each é takes two bytes, so "a", 97 of them
    // and ".txt" make 1 + 194 + 4 = 199 bytes; a 98th would make 201.
    const std::string e97 = e150.substr(0, 97 * 2);
    const struct {
        // No name at all means a picture and gives "Velk photo 42"; a name that is empty, or empty
        // once cleaned, gives "Velk file 42". The ending then follows the mime type, matched in
        // exact case: image/png gives .png, image/PNG gives .bin.
        std::optional<std::string> name;
        const char* mime;
        // An ending counts as an extension up to 16 bytes after the dot. With 16 it is kept, 183 +
        // 1 + 16 = 200; with 17 the name is cut as plain text and the ending is lost.
        std::string saved;
    } cases[] = {
        {"../../etc/passwd", "text/plain", "passwd"},
        {"C:\\temp\\a.txt", "text/plain", "a.txt"},
        {"...hidden", "text/plain", "hidden"},
        {"....", "application/pdf", "Velk file 42.bin"},
        {"folder/", "image/png", "Velk file 42.png"},
        {"", "text/plain", "Velk file 42.bin"},
        {std::nullopt, "image/png", "Velk photo 42.png"},
        {std::nullopt, "image/heic", "Velk photo 42.heic"},
        {std::nullopt, "image/PNG", "Velk photo 42.bin"},
        {"a:b:c.txt", "text/plain", "abc.txt"},
        {"tab\there\x01\x7f.txt", "text/plain", "tabhere.txt"},
        {"ctl\u0085.txt", "text/plain", "ctl.txt"},
        {"invoice\u202Efdp.exe", "text/plain", "invoicefdp.exe"},
        {"\u200Fbi\u200Edi\u2066\u2069\u202A.txt", "text/plain", "bidi.txt"},
        {"line\u2028break\u2029.txt", "text/plain", "linebreak.txt"},
        {"pay\u200Bpal\uFEFF\u2060.pdf", "application/pdf", "paypal.pdf"},
        {"\u200B.env", "text/plain", "env"},
        {" \u3000. notes.md\u00A0", "text/markdown", "notes.md"},
        {a296 + ".pdf", "application/pdf", std::string(196, 'a') + ".pdf"},
        {std::string(282, 'a') + "." + std::string(17, 'b'), "text/plain", std::string(200, 'a')},
        {std::string(283, 'a') + "." + std::string(16, 'b'), "text/plain",
         std::string(183, 'a') + "." + std::string(16, 'b')},
        {"a" + e150 + ".txt", "text/plain", "a" + e97 + ".txt"},
    };
    // Order matters in the cleaning: in the case of a zero-width space before .env, the mark has
    // to go before leading dots are trimmed, or the dot would survive and the saved file would be
    // hidden.
    for (const auto& c : cases) {
        const media::Attachment attachment{.media_id = "m", .mime = c.mime, .sha256 = {}, .name = c.name, .bytes = 1};
        const auto saved = files::local_name(attachment, 42);
        EXPECT_EQ(saved, c.saved) << c.name.value_or("(picture)");
        // The limit is in bytes, not characters, so names in other scripts reach it with fewer
        // letters.
        EXPECT_LE(saved.size(), files::longest_name_bytes);
    }
}

TEST(ChatFileNames, FreePathCountsPastTakenNames) {
    velk_testing::TempFiles temp;
    const auto& folder = temp.temp.path();
    for (const char* taken : {"a.txt", "a (2).txt", ".env", "notes", "x.tar.gz"}) temp.write(taken, "taken");
    // The link's target does not exist, so a check that follows links would call the name free.
    // The name is taken all the same, and gone (2).txt is expected.
    fs::create_symlink(folder / "nowhere", folder / "gone.txt");
    fs::create_directory(folder / "box.d");
    // The number goes before the last extension, hence x.tar (2).gz, and at the end where there is
    // none, hence .env (2). Counting starts at 2 and skips taken numbers, so a.txt becomes a
    // (3).txt.
    const struct {
        const char* name;
        const char* free;
    } cases[] = {
        {"a.txt", "a (3).txt"},       {".env", ".env (2)"},         {"notes", "notes (2)"}, {"free.txt", "free.txt"},
        {"gone.txt", "gone (2).txt"}, {"x.tar.gz", "x.tar (2).gz"}, {"box.d", "box (2).d"},
    };
    for (const auto& c : cases) EXPECT_EQ(files::free_path(folder, c.name), folder / c.free) << c.name;
}

TEST(ChatFileRead, ReadsRegularFilesAndRefusesTheRestWithoutBlocking) {
    velk_testing::TempFiles temp;
    const auto& folder = temp.temp.path();
    temp.write("Report.PDF", "%PDF-1.4 body");
    temp.write("real.txt", "through a link");
    // Name and type are those of the link, link.png and image/png, while the bytes come from its
    // target.
    fs::create_symlink(folder / "real.txt", folder / "link.png");
    fs::create_directory(folder / "box");
    fs::create_directory_symlink(folder / "box", folder / "boxlink");
    // Opening a pipe for reading normally waits for a writer, and none ever comes here. A plain
    // blocking open would hang the test instead of giving the refusal.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    sparse(folder / "exact.bin", limit);
    sparse(folder / "big.bin", limit + 1);
    temp.write("bad\xff.txt", "x");
    const struct {
        fs::path path;
        // The two refusals differ: "is not a file" is for a path with a usable last part, even one
        // with a trailing slash, while "not a file with a name" is for the root, for .. and for a
        // name that is not valid UTF-8.
        std::expected<files::FileToSend, std::string> read;
    } cases[] = {
        {folder / "Report.PDF",
         files::FileToSend{"Report.PDF", "application/pdf", "%PDF-1.4 body", media::sha256_of("%PDF-1.4 body")}},
        {folder / "link.png",
         files::FileToSend{"link.png", "image/png", "through a link", media::sha256_of("through a link")}},
        {folder / "box", std::unexpected("box is not a file.")},
        {folder / "box/", std::unexpected("box is not a file.")},
        {folder / "boxlink", std::unexpected("boxlink is not a file.")},
        {folder / "pipe", std::unexpected("pipe is not a file.")},
        {"/dev/null", std::unexpected("null is not a file.")},
        {folder / "gone.txt", std::unexpected("gone.txt: No such file or directory")},
        {folder / "big.bin", std::unexpected("big.bin is too large: a file is at most 100 MB.")},
        {"/", std::unexpected("That is not a file with a name.")},
        {folder / "box" / "..", std::unexpected("That is not a file with a name.")},
        {folder / "bad\xff.txt", std::unexpected("That is not a file with a name.")},
    };
    for (const auto& c : cases) EXPECT_EQ(files::read(c.path), c.read) << c.path;
    const auto exact = files::read(folder / "exact.bin");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->bytes.size(), limit);
    EXPECT_EQ(exact->mime, "application/octet-stream");
    EXPECT_EQ(exact->sha256, media::sha256_of(exact->bytes));
}

TEST(ChatFileRead, TheHashTakenWhileReadingIsTheBytesOwnOrNone) {
    velk_testing::TempFiles temp;
    constexpr std::size_t mib = 1 << 20;
    // Around the reads' 4 MiB pieces, where the hash follows them.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, 4 * mib - 1, 4 * mib, 4 * mib + 1, 9 * mib + 7}) {
        std::string bytes(size, '\0');
        // The byte depends on its position, so a piece hashed twice, skipped or taken out of order
        // changes the digest. In a file of zeros, swapped pieces would go unnoticed.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
        const std::string name = "f" + std::to_string(size) + ".bin";
        temp.write(name, bytes);
        const auto read = files::read(temp.temp.path() / name);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->bytes, bytes) << size;
        EXPECT_EQ(read->sha256, media::sha256_of(bytes)) << size;
    }
    // A file longer than its stated size (0 here) is read past it: what hash
    // it carries, if any, must still be of every byte sent.
    const auto grown = files::read("/proc/self/status");
    ASSERT_TRUE(grown) << grown.error();
    ASSERT_FALSE(grown->bytes.empty());
    // An empty hash is allowed and means none was taken. A hash that is present is compared with
    // the bytes returned, not with a second read, as this file's content can change between reads.
    if (!grown->sha256.empty()) EXPECT_EQ(grown->sha256, media::sha256_of(grown->bytes));
}

TEST(ChatFileWrite, ANameTakenMeanwhileMovesToTheNextAndNothingElseIsLeft) {
    velk_testing::TempFiles temp;
    const auto& folder = temp.temp.path();
    temp.write("photo.jpg", "mine");
    std::vector<fs::path> tried;
    // The callback runs after a name is chosen and before it is linked, which is where another
    // program could take it. photo.jpg exists, so photo (2).jpg is tried first; the callback fills
    // it, the link fails, and photo (3).jpg is chosen.
    const auto written = files::write_free(folder, "photo.jpg", "theirs", [&](const fs::path& chosen) {
        tried.push_back(chosen);
        // Someone else takes the first free name before the link.
        if (tried.size() == 1) temp.write(chosen.filename(), "someone else's");
    });
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(tried, (std::vector<fs::path>{folder / "photo (2).jpg", folder / "photo (3).jpg"}));
    EXPECT_EQ(*written, folder / "photo (3).jpg");
    EXPECT_EQ(bytes_of(folder / "photo.jpg"), "mine");
    EXPECT_EQ(bytes_of(folder / "photo (2).jpg"), "someone else's");
    EXPECT_EQ(bytes_of(*written), "theirs");
    // The listing shows hidden names too, so a temporary left behind by the failed first try would
    // appear here.
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"photo (2).jpg", "photo (3).jpg", "photo.jpg"}));
    struct stat info {};
    ASSERT_EQ(::stat(written->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0111, 0u);
    // The mask can be read just by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The saved file gets the mode an ordinary new file would get: 0644 under a mask of 022, 0600
    // under 077.
    EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);
}

// A write killed halfway leaves its temporary; the next write into the
// folder clears it, and leaves what is another's or still being written.
TEST(ChatFileWrite, WhatAKilledWriteLeftGoesBeforeTheNextWrite) {
    velk_testing::TempFiles temp;
    const fs::path folder = temp.temp.path();
    // The form that is cleared away: ".velk-", 32 lowercase hex digits, ".part".
    const std::string torn = ".velk-0123456789abcdef0123456789abcdef.part";
    const std::string writing = ".velk-fedcba9876543210fedcba9876543210.part";
    // Near misses that must survive: a middle that is not hex, a missing prefix, capital hex
    // digits, and another kind of name after the prefix.
    const std::vector<std::string> others{".velk-notes.part", "report.part",
                                          ".velk-0123456789ABCDEF0123456789ABCDEF.part",
                                          ".velk-account-copy-0123.part"};
    for (const auto& name : others) temp.write(name, "another's");
    temp.write(torn, "torn");
    temp.write(writing, "still being written");
    // The mark shows that a writer is still at work on this file. It has to be held until after
    // write_free, which would otherwise take the file for a leftover like torn.
    const auto live = base::LiveMark::take(folder / writing);
    ASSERT_TRUE(live);
    const auto written = files::write_free(folder, "photo.jpg", "theirs");
    ASSERT_TRUE(written) << written.error();
    std::vector<std::string> expected = others;
    expected.push_back(writing);
    expected.push_back("photo.jpg");
    std::ranges::sort(expected);
    EXPECT_EQ(listing(folder), expected);
}

TEST(ChatFileWrite, AFullDiskLeavesNoFileAndNoTemporary) {
    velk_testing::TempFiles temp;
    const auto folder = temp.temp.path() / "small";
    fs::create_directory(folder);
    // The small file system makes the disk really run full: 1 MiB is written into 64 KiB. Mounting
    // needs rights that a test run may lack, so the test is skipped without them.
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs may be mounted here";
    const auto written = files::write_free(folder, "big.bin", std::string(1 << 20, 'x'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), (folder / "big.bin").string() + ": No space left on device");
    // The check has to come before the unmount; afterwards the path shows the empty folder
    // underneath, whatever was left on the small disk.
    EXPECT_TRUE(listing(folder).empty());
    ASSERT_EQ(::umount(folder.c_str()), 0);
}

// ---- over the stand-ins ----

using Account = velk_testing::ChatAccounts::Account;

// An answer of another arm gives an empty chat id.
std::string open_direct(const Account& from, const Account& to) {
    v0::Request::Kind open;
    open.set_open_direct_chat().peer_account_id = to.id;
    const auto opened = velk_testing::got(from.client->request(std::move(open)));
    return opened.chat_opened() ? opened.chat_opened()->chat_id : std::string();
}

// The entry `seq` as `reader` sees it.
std::optional<v0::Entry> entry_at(const Account& reader, const std::string& chat_id, std::uint64_t seq) {
    v0::Request::Kind ask;
    // Asks for the single newest entry below seq + 1, which is seq itself if it exists. Otherwise
    // an older entry may come back, so its number is compared before it is returned.
    ask.set_get_history(v0::GetHistory{.chat_id = chat_id, .before_seq = seq + 1, .limit = 1});
    const auto answer = velk_testing::got(reader.client->request(std::move(ask)));
    if (!answer.history() || answer.history()->entries.empty() || answer.history()->entries[0].seq != seq)
        return std::nullopt;
    return answer.history()->entries[0];
}

std::uint64_t newest_seq(const Account& reader, const std::string& chat_id) {
    v0::Request::Kind ask;
    // A before_seq of 0 sets no upper bound, so the one entry returned is the newest. A chat
    // without entries gives 0.
    ask.set_get_history(v0::GetHistory{.chat_id = chat_id, .before_seq = 0, .limit = 1});
    const auto answer = velk_testing::got(reader.client->request(std::move(ask)));
    return answer.history() && !answer.history()->entries.empty() ? answer.history()->entries[0].seq : 0;
}

std::unique_ptr<reader_pool::ReaderPool> readers() {
    return ok(reader_pool::ReaderPool::start({.program = KORVEX_READER_PATH, .workers = 1}));
}

// Members are initialised in the order they are declared, and that order is needed: the accounts
// come from the service, and the chat is opened between the two accounts. Each test gets its own
// set.
class ChatFilesOverTheService : public ::testing::Test {
protected:
    velk_testing::ChatAccounts service;
    Account& a = service.sign_in("+447700900101");
    // B gets short timeouts, so the download that stalls ends after about a second instead of
    // holding up the test.
    Account& b = service.sign_in("+447700900102",
                                 {.connect = std::chrono::milliseconds(2'000), .read = std::chrono::seconds(1)});
    std::string chat = open_direct(a, b);
    std::unique_ptr<reader_pool::ReaderPool> pool = readers();
    velk_testing::TempFiles temp;

    // `format` is ImageMagick's name for the output ("PNG32:"), or empty.
    fs::path convert(std::vector<std::string> args, const std::string& name, const std::string& format = "") {
        const auto path = temp.temp.path() / name;
        args.push_back(format + path.string());
        ok(velk_testing::run_tool("/usr/bin/convert", args));
        return path;
    }
    // A file body A sends with any name, its bytes uploaded first.
    std::uint64_t send_named(const std::string& name, std::string bytes) {
        // The bytes must be uploaded before the message that refers to them. Waiting on the send
        // gives the sequence number by which B later asks for the file.
        const auto uploaded = velk_testing::got(a.client->upload(std::move(bytes), "application/octet-stream"));
        return velk_testing::got(a.client->send(chat, uploaded.as_file(name)).wait()).seq;
    }
};

TEST_F(ChatFilesOverTheService, PicturesGoAsMediaWithAPreviewAndTheRestAsFiles) {
    const auto png = convert({"-size", "640x480", "gradient:red-blue", "-alpha", "set", "-channel", "A", "-evaluate",
                              "set", "40%", "+channel"},
                             "alpha.png", "PNG32:");
    const auto jpeg = convert({"-size", "1200x900", "plasma:fractal", "-seed", "3", "-quality", "90"}, "photo.jpg");
    const auto gif = convert({"-size", "90x300", "gradient:green-yellow"}, "tall.gif");
    const auto webp = convert({"-size", "500x100", "gradient:white-black"}, "wide.webp");
    const auto corrupt = temp.temp.path() / "corrupt.png";
    {
        auto bytes = bytes_of(convert({"-size", "64x64", "gradient:red-blue"}, "whole.png"));
        // Half the bytes leave the start of a PNG but not all its pixels. The .png ending alone
        // does not make it a picture, so it has to go as a plain file.
        bytes.resize(bytes.size() / 2);
        temp.write("corrupt.png", bytes);
    }
    const auto noise = temp.temp.path() / "noise.png";
    {
        // The fixed seed gives the same noise on every run. Random pixels hardly compress, so the
        // preview has to shrink further than the smooth gradients do to fit its size limit.
        std::mt19937 random(5);
        std::string rgb(1500 * 1500 * 3, '\0');
        for (auto& c : rgb) c = static_cast<char>(random() & 0xFF);
        const auto raw = temp.write("noise.rgb", rgb);
        ok(velk_testing::run_tool("/usr/bin/convert",
                                  {"-size", "1500x1500", "-depth", "8", "rgb:" + raw.string(), noise.string()}));
    }
    const auto pdf = temp.write("paper.pdf", "%PDF-1.4\n% not much of one\n");
    const struct {
        fs::path path;
        std::string to_device;
        bool picture;
        std::uint32_t width, height;
        bool has_preview;
    } cases[] = {
        {png, "", true, 640, 480, true},
        {jpeg, "0123456789abcdef0123456789abcdef", true, 1200, 900, true},
        {gif, "", true, 90, 300, true},
        {webp, "", true, 500, 100, true},
        {corrupt, "", false, 0, 0, false},
        {noise, "", true, 1500, 1500, true},
        {pdf, "fedcba9876543210fedcba9876543210", false, 0, 0, false},
    };
    // Each file is sent by A, and its entry is then read back as B, so the checks cover what the
    // receiver is given and not just what the sender reported.
    for (const auto& c : cases) {
        const std::string name = c.path.filename();
        const auto sent = files::send(*a.client, *pool, chat, c.path, c.to_device);
        ASSERT_TRUE(sent) << name << ": " << sent.error();
        const std::string bytes = bytes_of(c.path);
        EXPECT_EQ(sent->name, name);
        EXPECT_EQ(sent->bytes, bytes.size()) << name;
        EXPECT_EQ(sent->thumbnail.has_value(), c.picture) << name;
        const auto seen = entry_at(b, chat, sent->seq);
        ASSERT_TRUE(seen && seen->body) << name;
        EXPECT_EQ(seen->body->to_device, c.to_device) << name;
        const auto attachment = media::Attachment::of(*seen);
        ASSERT_TRUE(attachment) << name;
        EXPECT_EQ(attachment->sha256, media::sha256_of(bytes)) << name;
        EXPECT_EQ(attachment->bytes, bytes.size()) << name;
        // A file message carries its name, while the checks on size in pixels and on the preview
        // apply to pictures alone.
        if (!c.picture) {
            ASSERT_NE(seen->body->kind.file(), nullptr) << name;
            EXPECT_EQ(seen->body->kind.file()->name, name);
            continue;
        }
        const auto* picture = seen->body->kind.media();
        ASSERT_NE(picture, nullptr) << name;
        EXPECT_EQ(picture->width, c.width) << name;
        EXPECT_EQ(picture->height, c.height) << name;
        EXPECT_EQ(picture->thumbnail, *sent->thumbnail) << name;
        EXPECT_EQ(!picture->thumbnail.empty(), c.has_preview) << name;
        if (!c.has_preview) continue;
        // The preview travels inside the message itself, so it is held to 12 KiB.
        EXPECT_LE(picture->thumbnail.size(), 12'288u) << name;
        // Decoding the preview shows that it is a whole picture, and gives its real size for the
        // check on the longer edge.
        const auto back = korvex::extractor::picture::decode(picture->thumbnail);
        ASSERT_TRUE(back) << name;
        // Smooth pictures fit at the largest edge; noise may need a smaller one.
        const auto edge = std::max(back.value().width, back.value().height);
        // The longer side is scaled to 200, so 640x480 becomes 200x150. When the result is too
        // heavy, 128 and then 64 remain as edges.
        EXPECT_TRUE(edge == 200 || (name == "noise.png" && (edge == 128 || edge == 64))) << name << ": " << edge;
    }
}

TEST_F(ChatFilesOverTheService, PicturesBeyondThePixelCapGoAsFiles) {
    // A header claiming 10,001 x 10,000 is refused before its pixels: sent as a file.
    const auto big = convert({"-size", "1x1", "xc:red"}, "big.png");
    auto bytes = bytes_of(big);
    // Width and height of a PNG are four bytes each, highest byte first, starting at byte 16 after
    // the 8-byte signature and the header chunk's length and type. 0x2711 is 10,001 and 0x2710 is
    // 10,000. The braces build the string from single characters, which keeps the zero bytes that
    // would end a plain literal.
    const std::string claim = {0, 0, 0x27, 0x11, 0, 0, 0x27, 0x10};
    bytes.replace(16, 8, claim);
    temp.write("big.png", bytes);
    const auto sent = files::send(*a.client, *pool, chat, big, "");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_FALSE(sent->thumbnail);
    const auto seen = entry_at(b, chat, sent->seq);
    ASSERT_TRUE(seen && seen->body);
    EXPECT_NE(seen->body->kind.file(), nullptr);
}

TEST_F(ChatFilesOverTheService, ARefusedUploadSendsNothing) {
    const auto before = newest_seq(b, chat);
    // The refusal meets the upload, which comes before the message. The chat's newest number must
    // therefore stay the same, or B would see a message whose file does not exist.
    service.server()->storage().arm({.kind = morva::standin::Misbehave::Kind::status, .status = 403});
    const auto sent = files::send(*a.client, *pool, chat, temp.write("a.txt", "words"), "");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "the file store: the upload was refused (403 Forbidden)");
    EXPECT_EQ(newest_seq(b, chat), before);
    // A refusal of the file itself comes before any service request.
    EXPECT_EQ(files::send(*a.client, *pool, chat, temp.temp.path(), ""),
              std::unexpected(temp.temp.path().filename().string() + " is not a file."));
    EXPECT_EQ(newest_seq(b, chat), before);
}

// The next GetHistory of any account answers these entries.
void answer_history(morva::standin::Server& server, std::vector<v0::Entry> entries) {
    v0::Response answer;
    answer.kind.set_history().entries = std::move(entries);
    // The answer is armed for the server, not for one account. Any history request made in
    // between, entry_at included, would use it up, so callers fetch what they need first and arm
    // last.
    server.arm(v0::Request::Kind::Case::get_history, {.answer = answer});
}

TEST_F(ChatFilesOverTheService, SavesUnderCleanedFreeNamesWithTheSendersBytes) {
    // Neither folder exists yet; the first save has to create both.
    const auto downloads = temp.temp.path() / "Downloads" / "deeper";
    const struct {
        std::string name;
        // The braces stand for the message's sequence number, which is known once the file is
        // sent, and are filled in below.
        std::string saved;
    } cases[] = {
        {"../../etc/passwd", "passwd"},   {"C:\\Users\\me\\report.txt", "report.txt"},
        {"....", "Velk file {}.bin"},     {"in\u202Egpj.exe", "ingpj.exe"},
        {"a:b\x01.txt", "ab.txt"},        {std::string(300, 'n') + ".pdf", std::string(196, 'n') + ".pdf"},
        {"report.txt", "report (2).txt"},
    };
    // The service refuses most of these names from a sender, so each file goes
    // under a plain one and comes back to B under the hostile name.
    for (const auto& c : cases) {
        const std::string bytes = "bytes of " + c.name;
        const auto seq = send_named("plain.bin", bytes);
        auto hostile = entry_at(b, chat, seq);
        ASSERT_TRUE(hostile && hostile->body && hostile->body->kind.file()) << c.name;
        // Just the name is changed. Media id, size and hash stay those of the real upload, so the
        // download succeeds and the name alone is put to the test.
        hostile->body->kind.file()->name = c.name;
        answer_history(*service.server(), {*hostile});
        const auto saved = files::save(*b.client, chat, seq, downloads);
        ASSERT_TRUE(saved) << c.name << ": " << saved.error();
        std::string expected = c.saved;
        if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, std::to_string(seq));
        EXPECT_EQ(*saved, downloads / expected) << c.name;
        EXPECT_EQ(media::sha256_of(bytes_of(*saved)), media::sha256_of(bytes)) << c.name;
    }
    // One file for each case: the second report.txt did not overwrite the first but went to report
    // (2).txt.
    EXPECT_EQ(listing(downloads).size(), std::size(cases));
    // From Downloads/deeper, the name ../../etc/passwd would lead to an etc folder directly in the
    // temporary folder.
    EXPECT_FALSE(fs::exists(temp.temp.path() / "etc"));
}

TEST_F(ChatFilesOverTheService, WhatHasNothingToSaveSaysSo) {
    v0::Body words;
    words.kind.set_text().text = "just words";
    const auto text = velk_testing::got(a.client->send(chat, std::move(words)).wait()).seq;
    const auto file = send_named("kept.txt", "kept");
    const auto downloads = temp.temp.path() / "Downloads";
    const std::string nothing = "That message has no picture or file to save.";
    // The cases are a message without an attachment, a number past the newest entry, and the
    // largest number. Adding one to the last wraps to 0, which asks for the newest entry, so an
    // answer must still be checked against the number wanted.
    for (const std::uint64_t seq : {text, file + 100, std::numeric_limits<std::uint64_t>::max()})
        EXPECT_EQ(files::save(*b.client, chat, seq, downloads), std::unexpected(nothing)) << seq;
    // Deleted for everyone, or without a body: nothing to fetch.
    auto redacted = *entry_at(b, chat, file);
    // The body with its file is still in the entry, so the flag alone has to stop the save.
    redacted.redacted = true;
    answer_history(*service.server(), {redacted});
    EXPECT_EQ(files::save(*b.client, chat, file, downloads), std::unexpected(nothing));
    auto bodiless = *entry_at(b, chat, file);
    bodiless.body.reset();
    answer_history(*service.server(), {bodiless});
    EXPECT_EQ(files::save(*b.client, chat, file, downloads), std::unexpected(nothing));
    // Another arm than History is the client's protocol error.
    v0::Response other;
    other.kind.set_ok();
    service.server()->arm(v0::Request::Kind::Case::get_history, {.answer = other});
    const auto wrong = files::save(*b.client, chat, file, downloads);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with("protocol: expected History, got ")) << wrong.error();
    // None of the refused saves above created the folder, which shows that it is made late, once
    // there is something to write.
    EXPECT_FALSE(fs::exists(downloads));
}

TEST_F(ChatFilesOverTheService, AFailedDownloadLeavesNoFileAndNoFolder) {
    using Kind = morva::standin::Misbehave::Kind;
    // A changed or missing byte is found by comparing the download with what the message names; an
    // extra byte is reported as a size larger than declared. The stall ends through B's read
    // timeout.
    const struct {
        morva::standin::Misbehave misbehave;
        const char* error;
    } cases[] = {
        {{.kind = Kind::changed_byte}, "the file store: the file is not the one its message names"},
        {{.kind = Kind::short_body}, "the file store: the file is not the one its message names"},
        {{.kind = Kind::extra_byte}, "the file store: the file is larger than its message says"},
        {{.kind = Kind::status, .status = 403}, "the file store: the file could not be read (403 Forbidden)"},
        {{.kind = Kind::stall}, "stalled"},
    };
    const auto seq = send_named("kept.bin", std::string(64 * 1024, 'k'));
    const auto downloads = temp.temp.path() / "Downloads";
    for (const auto& c : cases) {
        // One fault serves one download, so it is armed anew for each case and the save after the
        // loop meets a storage that works.
        service.server()->storage().arm(c.misbehave);
        const auto saved = files::save(*b.client, chat, seq, downloads);
        ASSERT_FALSE(saved) << c.error;
        EXPECT_NE(saved.error().find(c.error), std::string::npos) << saved.error();
        EXPECT_FALSE(fs::exists(downloads)) << c.error;
    }
    // The same message saves once storage behaves.
    const auto saved = files::save(*b.client, chat, seq, downloads);
    ASSERT_TRUE(saved) << saved.error();
    // The plain name, without a number, shows that none of the failed tries had taken it.
    EXPECT_EQ(listing(downloads), std::vector<std::string>{"kept.bin"});
}

TEST_F(ChatFilesOverTheService, AttachmentsDeclaringMoreThanTheLimitAreNeverAskedFor) {
    const auto seq = send_named("huge.iso", "small in truth");
    auto claimed = *entry_at(b, chat, seq);
    // The stored file is tiny and just the declared size is over the limit, so a refusal can come
    // from the message alone.
    claimed.body->kind.file()->bytes = limit + 1;
    answer_history(*service.server(), {claimed});
    // Frames from the setup, the upload among them, are already in this record. Taking its length
    // now limits the search below to what the save itself sends.
    const auto from = service.server()->received().size();
    const auto downloads = temp.temp.path() / "Downloads";
    EXPECT_EQ(files::save(*b.client, chat, seq, downloads),
              std::unexpected(std::string("the file store: the file could not be read (larger than 100 MB)")));
    EXPECT_FALSE(fs::exists(downloads));
    const auto frames = service.server()->received();
    for (std::size_t i = from; i < frames.size(); ++i) {
        const auto* request = frames[i].body.request();
        EXPECT_FALSE(request && request->kind.get_media()) << "GetMedia was asked";
    }
}

// A sends B a PNG, a PDF and a file of exactly the limit through the
// stand-in program; B saves them into the Downloads folder its home names.
TEST(ChatFilesEndToEnd, SentFilesArriveInDownloadsWithTheSendersBytes) {
    // Given a path, the service runs as a separate program instead of inside the test, so its
    // stored files can be reached on disk.
    velk_testing::ChatAccounts service(VELK_ACCOUNT_STANDIN);
    auto& a = service.sign_in("+447700900201");
    auto& b = service.sign_in("+447700900202");
    const auto chat = open_direct(a, b);
    auto pool = readers();
    velk_testing::TempFiles temp;
    const auto home = temp.temp.path() / "home";
    fs::create_directories(home / ".config");
    {
        std::ofstream dirs(home / ".config" / "user-dirs.dirs");
        dirs << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    }
    // Both variables have to be set before downloads_dir is called. With XDG_CONFIG_HOME unset,
    // the settings are looked for in .config under HOME, where the file was just written.
    const velk_testing::ScopedEnv home_env("HOME", home.string());
    const velk_testing::ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
    const auto downloads = velk_terminal::paths::downloads_dir();
    ASSERT_EQ(downloads, home / "Fetched");

    const auto outgoing = temp.temp.path() / "outgoing";
    fs::create_directory(outgoing);
    const auto png = outgoing / "chart.png";
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "300x200", "gradient:navy-gold", png.string()}));
    const auto pdf = outgoing / "paper.pdf";
    ok(base::write_file_atomic(pdf, std::string_view("%PDF-1.4\n1 0 obj <<>> endobj\n%%EOF\n")));
    const auto exact = outgoing / "exact.bin";
    sparse(exact, limit);
    {
        // Not all zeros, so a wrong byte anywhere shows in the digest.
        std::fstream patch(exact, std::ios::in | std::ios::out | std::ios::binary);
        // Opening for both reading and writing does not truncate, and three bytes written at limit
        // - 3 end exactly at the limit, so the size is unchanged.
        patch.seekp(static_cast<std::streamoff>(limit - 3));
        patch << "end";
    }

    std::vector<std::uint64_t> seqs;
    for (const auto& path : {png, pdf, exact}) {
        const auto sent = files::send(*a.client, *pool, chat, path, "");
        ASSERT_TRUE(sent) << path << ": " << sent.error();
        seqs.push_back(sent->seq);
    }
    // A picture is sent without its file name, so chart.png arrives under a name made from its
    // number, while the two files keep theirs.
    const std::vector<std::string> saved_names = {"Velk photo " + std::to_string(seqs[0]) + ".png", "paper.pdf",
                                                  "exact.bin"};
    for (std::size_t i = 0; i < seqs.size(); ++i) {
        const auto saved = files::save(*b.client, chat, seqs[i], *downloads);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(*saved, *downloads / saved_names[i]);
    }
    EXPECT_EQ(media::sha256_of(bytes_of(*downloads / saved_names[0])), media::sha256_of(bytes_of(png)));
    EXPECT_EQ(media::sha256_of(bytes_of(*downloads / "paper.pdf")), media::sha256_of(bytes_of(pdf)));
    EXPECT_EQ(media::sha256_of(bytes_of(*downloads / "exact.bin")), media::sha256_of(bytes_of(exact)));
    fs::remove(exact);
    fs::remove(*downloads / "exact.bin");

    // Saving the same message again does not replace the earlier copy but takes the next free
    // name.
    const auto again = files::save(*b.client, chat, seqs[1], *downloads);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *downloads / "paper (2).pdf");

    // The stored object changed under its message: nothing is written.
    const auto seen = entry_at(b, chat, seqs[0]);
    ASSERT_TRUE(seen);
    const auto object = service.folder() / "standin.db.media" / media::Attachment::of(*seen)->media_id;
    auto stored = bytes_of(object);
    // One bit is flipped and the length stays the same, so a check of the size would pass and just
    // the hash can tell.
    stored[stored.size() / 2] ^= 0x01;
    ok(base::write_file_atomic(object, stored));
    const auto before = listing(*downloads);
    const auto tampered = files::save(*b.client, chat, seqs[0], *downloads);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "the file store: the file is not the one its message names");
    // An equal listing, hidden names included, shows that the refused download left neither a file
    // nor a temporary.
    EXPECT_EQ(listing(*downloads), before);
}

}  // namespace
