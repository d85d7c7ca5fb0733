/*
 * Exercises how a password export is recognised from its header line, read into logins, and then
 * destroyed on disk. Reading yields the logins together with the identity of the file that was
 * opened. The wipe takes the path and that identity, so it can tell the file it read from whatever
 * stands at the path later. The file tests work with real files in a private temp folder.
 */
#include "velk_terminal/commands/vault/import_file.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace velk_terminal::commands::vault;
using velk_testing::ok;

TEST(ImportSourceOf, NamesTheExporterFromTheHeaderLine) {
    // The login_uri row also holds name, url, username and password, yet must come out as
    // Bitwarden, so the more telling columns win. A header without url falls back to "a CSV".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Title,URL,Username,Password,OTPAuth", "1Password or Safari"},
        {"name,url,username,password", "Chrome, Edge or Brave"},
        {"name,url,username,password,note", "Chrome, Edge or Brave"},
        {"folder,name,login_uri,login_username,login_password,username,password,url", "Bitwarden"},
        {"username,password,name", "a CSV"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF\"NAME\" ,  \"url\" ,\"Username\",\"Password\"", "Chrome, Edge or Brave"},
        {"name,\" url\",username,password", "a CSV"},  // white space inside the quotes stays
        {"\"title, otpauth\"", "1Password or Safari"},   // commas split whatever the quotes say
        {"title,\"otpauth\"", "1Password or Safari"},
        {"", "a CSV"},
        {"name;url;username;password", "a CSV"},
    };
    for (const auto& [line, source] : cases) EXPECT_EQ(import_source_of(line), source) << line;
}

class ImportFileTest : public ::testing::Test {
protected:
    std::filesystem::path write(std::string name, std::string_view contents) {
        const auto path = dir_.path() / name;
        ok(base::write_file_atomic(path, contents));
        return path;
    }
    base::PrivateTempDir dir_ = ok(base::PrivateTempDir::create());
};

TEST_F(ImportFileTest, JudgesTheHeaderWithoutItsCarriageReturn) {
    // Were the carriage return left on, the last column would read "password\r" and the source
    // would fall back to "a CSV".
    const auto path = write("a.csv", "name,url,username,password\r\nA,https://a.example,ada,pw\r\n");
    const ImportFile file = ok(read_import_file(path.string()));
    EXPECT_EQ(file.source, "Chrome, Edge or Brave");
    ASSERT_EQ(file.logins.size(), 1u);
    EXPECT_EQ(file.logins[0].password, "pw");
}

TEST_F(ImportFileTest, WipesOnlyTheFileThatWasRead) {
    // Three whole chunks and 17 bytes over, so the wipe has to loop and also finish a partial
    // chunk.
    const std::string big(3 * wipe_chunk_bytes + 17, 'x');
    const auto path = write("big.csv", "name,username,password\nA,ada," + big + "\n");
    const ImportFile file = ok(read_import_file(path.string()));

    // Another file put in its place, or a link to one, is left alone.
    const auto other = write("other.csv", "precious");
    // The rename puts a different file under the same path, so only the identity taken at reading
    // can tell them apart.
    std::filesystem::rename(other, path);
    EXPECT_EQ(wipe_and_remove(path.string(), file.identity).error(), "the file was replaced after it was read");
    EXPECT_EQ(ok(base::read_file(path, 100)), "precious");
    std::filesystem::remove(path);
    const auto target = write("target.csv", "precious");
    std::filesystem::create_symlink(target, path);
    // The system's ELOOP text shows that the link itself is refused, not followed to its target.
    EXPECT_EQ(wipe_and_remove(path.string(), file.identity).error(), "Too many levels of symbolic links");
    EXPECT_EQ(ok(base::read_file(target, 100)), "precious");
    std::filesystem::remove(path);
    EXPECT_EQ(wipe_and_remove(path.string(), file.identity).error(), "No such file or directory");

    // The very file: zeroed over its whole length, then gone.
    const auto real = write("real.csv", "name,username,password\nA,ada," + big + "\n");
    const ImportFile read = ok(read_import_file(real.string()));
    const auto hard_link = dir_.path() / "watch";
    std::filesystem::create_hard_link(real, hard_link);  // sees the same bytes after the unlink
    ok(wipe_and_remove(real.string(), read.identity));
    EXPECT_FALSE(std::filesystem::exists(real));
    const std::string left = ok(base::read_file(hard_link, 1u << 20));
    // The fixed text around the long password is 30 bytes: 23 for the header line, 6 for "A,ada,"
    // and 1 for the last newline. An equal size shows the wipe neither cut the file short nor made
    // it longer.
    EXPECT_EQ(left.size(), big.size() + 30);
    EXPECT_EQ(left.find_first_not_of('\0'), std::string::npos);
}

}  // namespace
