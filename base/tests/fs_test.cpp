#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_testing::ScopedEnv;

namespace fs = std::filesystem;
using base::ErrorKind;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string content_of(const fs::path& path) { return base::read_file(path, 1 << 20).value_or("<unreadable>"); }

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class Fs : public ::testing::Test {
protected:
    base::PrivateTempDir dir_ = base::PrivateTempDir::create().value();
};

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        base::UniqueFd first(raw);
        base::UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        base::UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    base::UniqueFd owner(raw);
    EXPECT_EQ(owner.release(), raw);
    EXPECT_FALSE(owner);
    owner.reset(raw);
    owner.reset();
    EXPECT_FALSE(is_open(raw));
}

// More than a pipe holds, so write(2) returns short counts the loop must continue.
TEST(WriteAll, DeliversEveryByteThroughAPipe) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        base::UniqueFd read_end(ends[0]), write_end(ends[1]);
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
        std::string received;
        std::jthread reader([&] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) received.append(buffer, n);
        });
        EXPECT_TRUE(base::write_all(write_end.get(), payload)) << size;
        write_end.reset();
        reader.join();
        EXPECT_EQ(received, payload) << size;
    }
}

TEST(WriteAll, FailsWithErrnoOfTheWrite) {
    int full[2];
    ASSERT_EQ(::pipe2(full, O_CLOEXEC | O_NONBLOCK), 0);
    base::UniqueFd full_read(full[0]), full_write(full[1]);
    while (::write(full_write.get(), "x", 1) == 1) {}
    int broken[2];
    ASSERT_EQ(::pipe2(broken, O_CLOEXEC), 0);
    base::UniqueFd broken_write(broken[1]);
    ::close(broken[0]);
    const base::process::SigpipeBlock sigpipe_block;

    struct Case {
        const char* name;
        int fd;
        int expected_errno;
    };
    const Case cases[] = {
        {"closed descriptor", -1, EBADF},
        {"full non-blocking pipe", full_write.get(), EAGAIN},
        {"pipe without a reader", broken_write.get(), EPIPE},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_FALSE(base::write_all(c.fd, "abc")) << c.name;
        EXPECT_EQ(errno, c.expected_errno) << c.name;
    }
}

TEST_F(Fs, AtomicWriteCreatesAndReplacesWithExactMode) {
    const mode_t old_umask = ::umask(077);
    for (const mode_t mode : {0600, 0640, 0644}) {
        const auto target = dir_.path() / fmt::format("file-{:o}", mode);
        ASSERT_TRUE(base::write_file_atomic(target, "first", mode));
        EXPECT_EQ(content_of(target), "first");
        ASSERT_TRUE(base::write_file_atomic(target, std::string(70'000, 'x'), mode));
        EXPECT_EQ(content_of(target), std::string(70'000, 'x'));
        EXPECT_EQ(mode_of(target), mode);
    }
    ::umask(old_umask);
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"file-600", "file-640", "file-644"}));
}

// The process file-size limit makes write() fail part-way, as a full disk would.
TEST_F(Fs, FailedWriteLeavesOldContentAndNoTemporary) {
    const auto target = dir_.path() / "settings.json";
    ASSERT_TRUE(base::write_file_atomic(target, "old"));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto written = base::write_file_atomic(target, std::string(64 * 1024, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EFBIG);
    EXPECT_NE(written.error().message.find(target.native()), std::string::npos) << written.error().message;
    EXPECT_EQ(content_of(target), "old");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"settings.json"});
}

TEST_F(Fs, FailedRenameLeavesTargetAndNoTemporary) {
    const auto target = dir_.path() / "occupied";
    ASSERT_TRUE(fs::create_directory(target));
    ASSERT_TRUE(base::write_file_atomic(target / "inside", "kept"));

    const auto written = base::write_file_atomic(target, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(content_of(target / "inside"), "kept");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"occupied"});

    const auto missing_folder = base::write_file_atomic(dir_.path() / "no" / "file", "x");
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().kind, ErrorKind::not_found);
}

TEST_F(Fs, ReadFileEnforcesTheCap) {
    const auto path = dir_.path() / "ten";
    ASSERT_TRUE(base::write_file_atomic(path, "0123456789"));
    EXPECT_EQ(base::read_file(path, 10), "0123456789");
    EXPECT_EQ(base::read_file(path, 1000), "0123456789");
    const auto over = base::read_file(path, 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::invalid_input);

    const auto empty = dir_.path() / "empty";
    ASSERT_TRUE(base::write_file_atomic(empty, ""));
    EXPECT_EQ(base::read_file(empty, 0), "");

    // Reports size 0 yet has content: the size is only a hint.
    const auto status = base::read_file("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST_F(Fs, ReadFileRefusesWhatIsNotARegularFile) {
    const auto fifo = dir_.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        ErrorKind kind;
    };
    const Case cases[] = {
        {dir_.path() / "missing", ErrorKind::not_found},
        {dir_.path(), ErrorKind::invalid_input},
        {fifo, ErrorKind::invalid_input},
        {"/dev/zero", ErrorKind::invalid_input},
    };
    for (const auto& c : cases) {
        const auto read = base::read_file(c.path, 1 << 20);
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error().kind, c.kind) << c.path;
    }
}

TEST_F(Fs, EnsurePrivateDirCreatesAndTightens) {
    const auto nested = dir_.path() / "a" / "b" / "c";
    ASSERT_TRUE(base::ensure_private_dir(nested));
    for (const auto& folder : {dir_.path() / "a", dir_.path() / "a" / "b", nested}) EXPECT_EQ(mode_of(folder), 0700);
    EXPECT_TRUE(base::ensure_private_dir(nested));

    const auto open_folder = dir_.path() / "open";
    ASSERT_TRUE(fs::create_directory(open_folder));
    ASSERT_EQ(::chmod(open_folder.c_str(), 0775), 0);
    ASSERT_TRUE(base::ensure_private_dir(open_folder));
    EXPECT_EQ(mode_of(open_folder), 0700);

    const auto file = dir_.path() / "file";
    ASSERT_TRUE(base::write_file_atomic(file, "x"));
    for (const auto& blocked : {file, file / "below"}) {
        const auto result = base::ensure_private_dir(blocked);
        EXPECT_FALSE(result) << blocked;
    }
}

TEST_F(Fs, TempDirHoldsPrivateFilesAndRefusesTakenNames) {
    const auto temp = base::PrivateTempDir::create();
    ASSERT_TRUE(temp);
    EXPECT_EQ(mode_of(temp->path()), 0700);

    auto file = temp->create_file("model.onnx");
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->path, temp->path() / "model.onnx");
    EXPECT_EQ(mode_of(file->path), 0600);
    ASSERT_EQ(::write(file->fd.get(), "abc", 3), 3);
    EXPECT_EQ(content_of(file->path), "abc");

    const auto again = temp->create_file("model.onnx");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::already_exists);

    ASSERT_EQ(::symlink("/etc/passwd", (temp->path() / "link").c_str()), 0);
    EXPECT_EQ(temp->create_file("link").error().kind, ErrorKind::already_exists);

    const std::string_view bad_names[] = {"", ".", "..", "a/b", "../escape", std::string_view("a\0b", 3)};
    for (const auto name : bad_names) {
        const auto refused = temp->create_file(name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input) << name;
    }
}

TEST_F(Fs, TempDirIsRemovedWithEverythingInIt) {
    fs::path path;
    {
        auto temp = base::PrivateTempDir::create().value();
        path = temp.path();
        ASSERT_TRUE(temp.create_file("a"));
        ASSERT_TRUE(base::ensure_private_dir(path / "sub" / "deeper"));
        ASSERT_TRUE(base::write_file_atomic(path / "sub" / "deeper" / "b", "x"));

        base::PrivateTempDir moved = std::move(temp);
        EXPECT_EQ(moved.path(), path);
        auto other = base::PrivateTempDir::create().value();
        const fs::path other_path = other.path();
        other = std::move(moved);  // drops the folder it held
        EXPECT_FALSE(fs::exists(other_path));
        EXPECT_TRUE(fs::exists(path / "a"));
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(Fs, TempDirPrefersAUsableRuntimeDir) {
    const auto runtime = dir_.path() / "runtime";
    const auto fallback = dir_.path() / "tmp";
    const auto file = dir_.path() / "plain-file";
    const auto foreign = dir_.path() / "foreign";
    ASSERT_TRUE(base::ensure_private_dir(runtime));
    ASSERT_TRUE(base::ensure_private_dir(fallback));
    ASSERT_TRUE(base::write_file_atomic(file, ""));
    ASSERT_TRUE(base::ensure_private_dir(foreign));
    const ScopedEnv tmpdir("TMPDIR", fallback.native());

    struct Case {
        std::optional<std::string> runtime_dir;
        fs::path expected_root;
    };
    std::vector<Case> cases = {
        {runtime.native(), runtime}, {std::nullopt, fallback},
        {"relative/dir", fallback},  {(dir_.path() / "missing").native(), fallback},
        {file.native(), fallback},
    };
    // Somebody else's folder could have our files renamed away; only root can set one up.
    if (::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0) cases.push_back({foreign.native(), fallback});

    for (const auto& c : cases) {
        const ScopedEnv runtime_dir("XDG_RUNTIME_DIR", c.runtime_dir);
        const auto temp = base::PrivateTempDir::create();
        ASSERT_TRUE(temp) << temp.error().message;
        EXPECT_EQ(temp->path().parent_path(), c.expected_root) << c.runtime_dir.value_or("(unset)");
    }
}

}  // namespace
