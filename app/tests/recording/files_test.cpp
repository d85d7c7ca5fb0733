/*
 * Checks the life of a recording on disk: a WAV whose header is kept right as it grows, the repair
 * of one cut off midway, the choice of a free name, and the move into the kept folder as M4A or,
 * failing that, as WAV. The encoder is passed in as a function, so tests can make it fail or see
 * whether it was called, while others run the real one. Files past 4 GiB are made by setting a
 * length, without writing their sound.
 */
#include "velk_terminal/recording/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace velk_terminal::recording {
namespace {

namespace fs = std::filesystem;
using velk_testing::names_in;
using velk_testing::ok;

// Reads a little-endian number from its highest byte down: 80 bb 00 00 becomes 0xbb80, which is
// 48000. The caller must make sure that four bytes are there.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

// Takes files up to 64 MiB, so the tests with huge files read just the header or the size instead.
std::string read_all(const fs::path& path) { return ok(base::read_file(path, 1 << 26)); }

// A tone's samples, so the encoder has something to hear.
std::vector<std::int16_t> tone(std::size_t count, std::uint32_t rate) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate));
    return samples;
}

struct RecordingFiles : ::testing::Test, velk_testing::TempFiles {
    fs::path dir(const std::string& name) const {
        fs::create_directories(temp.path() / name);
        return temp.path() / name;
    }
    // Returns the path it was given, once the header is finished, so a test can make the file and
    // name it in one line.
    fs::path wav_of(const fs::path& path, std::size_t samples, std::uint32_t rate = 16'000) const {
        auto wav = ok(Wav::create(path, rate));
        ok(wav.append(tone(samples, rate)));
        ok(wav.finish());
        return path;
    }
};

TEST_F(RecordingFiles, HeaderStaysTrueWhileTheFileGrows) {
    const fs::path path = temp.path() / "a.wav";
    auto wav = ok(Wav::create(path, 48'000));
    std::string bytes = read_all(path);
    ASSERT_EQ(bytes.size(), 44U);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The size at 4 counts all that follows its own field's end: 36 header bytes plus the sound.
    // The byte rate at 28 is 48000 samples of 2 bytes.
    EXPECT_EQ(u32_at(bytes, 4), 36U);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(bytes, 24), 48'000U);
    EXPECT_EQ(u32_at(bytes, 28), 96'000U);
    EXPECT_EQ(u32_at(bytes, 40), 0U);

    ok(wav.append(std::vector<std::int16_t>{1, -2, 3}));
    // Brings the sizes up to date without finishing, so a recording that ends abruptly after this
    // still reads correctly. Three samples are 6 bytes: the file is 44 + 6 = 50 long and the size
    // at 4 is 36 + 6 = 42.
    ok(wav.keep_header_true());
    bytes = read_all(path);
    EXPECT_EQ(bytes.size(), 50U);
    EXPECT_EQ(u32_at(bytes, 40), 6U);
    EXPECT_EQ(u32_at(bytes, 4), 42U);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[46]), 0xfe);  // -2, little-endian
    EXPECT_EQ(ok(wav.finish()), 3U);

    EXPECT_FALSE(Wav::create(path, 48'000)) << "an existing file is never overwritten";
}

TEST_F(RecordingFiles, RepairCutsToWholeSamplesAndCapsTheHeader) {
    struct Case {
        const char* name;
        std::uint64_t length;
        std::uint64_t repaired_length;
        std::uint32_t data;
    };
    // A file shorter than a header gets a whole one, and a stray byte is cut: 47 bytes hold 3 of
    // sound, so 46 remain. In the last case the odd byte goes too, but the sound past the cap
    // stays in the file; only the size named in the header stops at the cap.
    const Case cases[] = {
        {"empty", 0, 44, 0},
        {"header only", 44, 44, 0},
        {"one stray byte", 45, 44, 0},
        {"one sample and a stray byte", 47, 46, 2},
        {"past what a header can name", header_bytes + max_data_bytes + 2, header_bytes + max_data_bytes + 1,
         static_cast<std::uint32_t>(max_data_bytes)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = temp.path() / "left.wav";
        {
            // The file holds nothing but zeros, so the sizes read back below can only come from
            // repair. The block closes it first.
            base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
            ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(c.length)), 0);  // sparse past 4 GiB
        }
        ok(repair(path));
        EXPECT_EQ(fs::file_size(path), c.repaired_length);
        std::string header(44, '\0');
        std::ifstream(path, std::ios::binary).read(header.data(), 44);
        EXPECT_EQ(u32_at(header, 40), c.data);
        EXPECT_EQ(u32_at(header, 4), c.data + 36);
        fs::remove(path);
    }
    EXPECT_FALSE(repair(temp.path() / "missing.wav"));
}

TEST_F(RecordingFiles, FreeNamesAreCountedPerExtension) {
    const fs::path kept = dir("kept");
    write("kept/X.m4a", "a");
    write("kept/X (2).m4a", "b");
    // A check that follows links would find no target and call this name free.
    fs::create_symlink(kept / "nowhere", kept / "X (3).m4a");
    EXPECT_EQ(free_path(kept, "X", "m4a"), kept / "X (4).m4a") << "a dangling link holds its name too";
    // Counting starts at 2, and the plain name is used while no file with the same extension has
    // it.
    EXPECT_EQ(free_path(kept, "X", "wav"), kept / "X.wav");
}

TEST_F(RecordingFiles, NamesReadTheLocalClock) {
    velk_testing::ScopedEnv zone("TZ", "UTC");
    ::tzset();
    // The time is in seconds since the epoch. Hours and minutes are parted by a dot, not a colon.
    EXPECT_EQ(name_at(1'741'338'300), "Recording 2025-03-07 09.05");
}

TEST_F(RecordingFiles, KeepEncodesAacInM4a) {
    const fs::path wav = wav_of(dir("progress") / "r.wav", 16'000 * 2);
    // Neither Documents nor Recordings exists yet; keep makes both. The WAV is removed once the
    // M4A is in place.
    const fs::path kept = ok(keep(wav, temp.path() / "Documents" / "Recordings", "Recording 1", to_m4a));
    EXPECT_EQ(kept, temp.path() / "Documents" / "Recordings" / "Recording 1.m4a");
    EXPECT_FALSE(fs::exists(wav));
    const auto probed = ok(base::process::run(
        {.program = "/usr/bin/ffprobe",
         .args = {"-v", "error", "-show_entries", "stream=codec_name,channels:format=format_name", "-of", "csv=p=0",
                  kept.string()}}));
    // The probe prints codec and channel count together, so this also proves that the sound is
    // mono.
    EXPECT_NE(probed.stdout_data.find("aac,1"), std::string::npos) << probed.stdout_data;
    EXPECT_NE(probed.stdout_data.find("mp4"), std::string::npos) << probed.stdout_data;
}

TEST_F(RecordingFiles, TheEncodersMessageIsTheError) {
    const fs::path not_wav = write("noise.wav", std::string(300, 'x'));
    const auto converted = to_m4a(not_wav, temp.path() / "out.m4a");
    ASSERT_FALSE(converted);
    EXPECT_FALSE(converted.error().message.empty());
}

TEST_F(RecordingFiles, AFailedEncodingKeepsTheWav) {
    const fs::path kept_dir = dir("kept");
    const fs::path wav = wav_of(dir("progress") / "r.wav", 100);
    const auto failing = [](const fs::path&, const fs::path& m4a) -> base::Result<void> {
        // Leaves a half-written M4A behind before failing, which keep has to clear away: the
        // folder must end up with the WAV alone.
        std::ofstream(m4a) << "half";
        return base::fail(base::ErrorKind::io, "no encoder today");
    };
    EXPECT_EQ(ok(keep(wav, kept_dir, "Talk", failing)), kept_dir / "Talk.wav");
    EXPECT_EQ(names_in(kept_dir), std::vector<std::string>{"Talk.wav"});
}

TEST_F(RecordingFiles, SoundPastTheHeaderCapStaysAWav) {
    const fs::path wav = dir("progress") / "long.wav";
    {
        base::UniqueFd fd(::open(wav.c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(header_bytes + max_data_bytes + 2)), 0);
    }
    // The encoder would report success, so only this flag tells whether it was called.
    bool encoded = false;
    const auto encoder = [&](const fs::path&, const fs::path&) -> base::Result<void> {
        encoded = true;
        return {};
    };
    EXPECT_EQ(ok(keep(wav, dir("kept"), "Long", encoder)), temp.path() / "kept" / "Long.wav");
    EXPECT_FALSE(encoded) << "the encoder would stop at the header's size and lose the rest";
}

TEST_F(RecordingFiles, KeepFailsOnAFolderItCannotMake) {
    // A plain file stands where the parent folder should be, so making the folder fails. Unlike a
    // failed encoding, this leaves nowhere to put the WAV, so keep returns an error and the
    // recording stays where it was.
    write("file", "x");
    const fs::path wav = wav_of(dir("progress") / "r.wav", 10);
    const auto kept = keep(wav, temp.path() / "file" / "Recordings", "R", to_m4a);
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().message.starts_with((temp.path() / "file" / "Recordings").string() + ": "));
    EXPECT_TRUE(fs::exists(wav));
}

TEST_F(RecordingFiles, RescueKeepsWholeSamplesSkipsTheRunningFileAndLinks) {
    const fs::path progress = dir("progress");
    const fs::path kept = dir("kept");
    write("progress/empty.wav", "");
    // The files of 0, 44 and 45 bytes hold no whole sample, so they are deleted and not kept.
    write("progress/header.wav", std::string(44, '\0'));
    write("progress/odd.wav", std::string(45, '\0'));
    write("progress/one.wav", wav_header(16'000, 0) + "ab" + "c");  // 47 bytes: one sample
    write("progress/notes.txt", "not a recording");
    wav_of(progress / "running.wav", 10);
    write("elsewhere.wav", wav_header(16'000, 2) + "ab");
    // The target holds a sample and would be worth keeping, so it is the link alone that makes the
    // rescue pass it over.
    fs::create_symlink(temp.path() / "elsewhere.wav", progress / "link.wav");

    const auto failing = [](const fs::path&, const fs::path&) -> base::Result<void> {
        return base::fail(base::ErrorKind::io, "no");
    };
    // The failing encoder makes the result a WAV, whose size shows the cut from 47 to 46 bytes.
    // The running file has samples too and is spared only because it is named here.
    const auto saved = keep_unfinished(progress, kept, failing, progress / "running.wav");
    EXPECT_EQ(saved, std::vector<fs::path>{kept / "one (unfinished).wav"});
    EXPECT_EQ(fs::file_size(kept / "one (unfinished).wav"), 46U);
    EXPECT_EQ(names_in(progress), (std::vector<std::string>{"link.wav", "notes.txt", "running.wav"}));
    EXPECT_TRUE(fs::exists(temp.path() / "elsewhere.wav"));
    EXPECT_TRUE(keep_unfinished(temp.path() / "missing", kept, failing).empty());
}

}  // namespace
}  // namespace velk_terminal::recording
