// What the photo and drive views cost. In process: the asset route answering
// a 320-pixel tile of a 4000 x 3000 JPEG through its warm reader process;
// the gallery's read of 5,000 photos (copies merged, each placed) in a
// catalogue of 200k files; the drives' counts over 1M files; the last two
// each beside the sqlite3 shell running the very statements the call ran.
// As programs, one process a tile, under hyperfine: korvex-reader answering
// one thumbnail request and vipsthumbnail; the table gives each one's time,
// and the warm route's, over vipsthumbnail's.
// The reader program is found beside this build (build/korvex/korvex-reader)
// or named by VELK_KORVEX_READER.

#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "korvex/db/database.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "platform/asset_scope.hpp"
#include "statement_recorder.hpp"
#include "velk_terminal/core/asset_route.hpp"
#include "velk_terminal/commands/drives.hpp"
#include "velk_terminal/commands/gallery.hpp"
#include "velk_testing/hyperfine.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace assets = platform::asset_scope;
namespace gallery = velk_terminal::commands::gallery;
namespace drives = velk_terminal::commands::drives;
namespace pool = korvex::extractor::reader_pool;

// The tile's longer side in pixels. The vipsthumbnail command and the printed names spell out 320
// themselves, so a change here must be made there too.
constexpr std::uint32_t tile = 320;

// The variable wins if set. Otherwise the path is worked out from this program's own:
// build/bench/bench_photo_views goes up two levels to build, then down to korvex/korvex-reader.
fs::path reader_program() {
    if (const char* named = std::getenv("VELK_KORVEX_READER")) return named;
    std::error_code error;
    const auto self = fs::read_symlink("/proc/self/exe", error);
    return self.parent_path().parent_path() / "korvex" / "korvex-reader";
}

// ---- the tile ----

struct Photo {
    base::PrivateTempDir dir = base::PrivateTempDir::create().value();
    // Made canonical once, so that the path admitted to the scope and the path asked for are the
    // same text even if the temporary folder is reached through a link. It needs dir, declared
    // above it.
    fs::path path = fs::canonical(dir.path()) / "photo.jpg";
    assets::Scope scope;

    // Must succeed before anything asks for a tile, so main calls it first. The path is admitted
    // only after convert has written the file, and the fixed seed asks for the same picture each
    // run.
    bool make() {
        // Plasma has detail at every scale, as a photo has, and compresses like one.
        return velk_testing::run_or_say("/usr/bin/convert", {"-size", "4000x3000", "-seed", "1", "plasma:", "-quality",
                                                             "90", path.string()}) &&
               scope.admit(path);
    }
};

Photo& photo() {
    // Built on first use and kept until the program exits, so the temporary folder lasts through
    // the benchmarks and the hyperfine runs.
    static Photo shared;
    return shared;
}

platform::shell::StreamRequest tile_request() {
    return {assets::address_of(photo().path, tile), "GET", {}, "main"};
}

void route_tile(benchmark::State& state) {
    const auto thumbnails = velk_terminal::asset_route::reader_thumbnails(reader_program());
    const auto request = tile_request();
    // This untimed answer shows that a tile really comes back, so errors are not timed as if they
    // were tiles, and it leaves the reader warm for the loop.
    if (assets::answer(photo().scope, request, thumbnails).status != 200) return state.SkipWithError("no tile");
    for (auto _ : state) benchmark::DoNotOptimize(assets::answer(photo().scope, request, thumbnails));
}

// ---- the catalogues ----

struct Catalogue {
    // The folder goes when the catalogue is destroyed, taking the database and any script written
    // beside it.
    base::PrivateTempDir temp = base::PrivateTempDir::create().value();
    fs::path korvex = temp.path() / "korvex.db";
};

// Makes the schema, then runs the statements in the order given, all in one transaction, so the
// rows cost one commit and a failed statement leaves nothing committed. Order matters to callers:
// devices come before the files naming them, and files before the fields selected from them.
bool fill(const fs::path& path, const std::vector<const char*>& statements) {
    auto db = korvex::db::open_sync(path);
    if (!db || !korvex::db::schema::init(*db)) return false;
    auto transaction = db->begin_immediate();
    if (!transaction) return false;
    for (const char* sql : statements) {
        if (!db->execute(sql)) return false;
    }
    return transaction->commit().has_value();
}

constexpr const char* devices =
    "INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) VALUES "
    "('here', 'here', 'desktop', 'linux', 0, 1, 1), ('other', 'other', 'desktop', 'linux', 0, 0, 0)";

// 200k files, every fortieth a photo (5,000): one in ten a copy of another,
// four in five with a camera date and camera, one in five with a place.
Catalogue* photos_catalogue() {
    // The catalogue is built on the first call and reused after it. A failed build is kept too, as
    // null, so it is not tried again and callers must check the pointer, which the static still
    // owns.
    static std::unique_ptr<Catalogue> built = [] {
        auto c = std::make_unique<Catalogue>();
        // Every 400th file takes the content hash of the photo 40 before it: file 400 gets h360,
        // the hash of file 360. Both are photos, since 400 and 360 divide by 40, which makes 500
        // such pairs among the 5,000.
        const bool made = fill(
            c->korvex,
            {devices,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
             "INSERT INTO files (id, device_id, uri, path, parent_dir, filename, file_type, size_bytes, content_hash, "
             "created_at, modified_at, indexed_at, source, index_status) "
             "SELECT 'f' || i, CASE WHEN i % 17 = 0 THEN 'other' ELSE 'here' END, "
             "'/home/ann/Pictures/' || (2010 + i % 15) || '/trip' || (i % 60) || '/IMG_' || i || '.jpg', "
             "'/home/ann/Pictures/' || (2010 + i % 15) || '/trip' || (i % 60) || '/IMG_' || i || '.jpg', "
             "'/home/ann/Pictures/' || (2010 + i % 15) || '/trip' || (i % 60), 'IMG_' || i || '.jpg', "
             "CASE WHEN i % 40 = 0 THEN 'photo' ELSE 'pdf' END, 1000, 'h' || (CASE WHEN i % 400 = 0 THEN i - 40 "
             "ELSE i END), 1300000000 + i * 1000, 1300000000 + i * 1000, 1, 'auto_scan', 'indexed' FROM n",
             "INSERT INTO file_fields (file_id, key, value_text, extractor) SELECT id, 'captured_at_text', "
             "(2010 + rowid % 15) || ':0' || (1 + rowid % 9) || ':1' || (rowid % 9) || ' 10:00:00', 'exif' "
             "FROM files WHERE file_type = 'photo' AND rowid % 5 != 0",
             "INSERT INTO file_fields (file_id, key, value_text, extractor) SELECT id, 'camera_make', 'Canon', 'exif' "
             "FROM files WHERE file_type = 'photo' AND rowid % 5 != 0",
             "INSERT INTO file_fields (file_id, key, value_text, extractor) SELECT id, 'camera_model', 'EOS', 'exif' "
             "FROM files WHERE file_type = 'photo' AND rowid % 5 != 0",
             "INSERT INTO file_fields (file_id, key, value_text, extractor) SELECT id, 'place_name', "
             "'Town ' || (rowid % 30), 'geocode_v1' FROM files WHERE file_type = 'photo' AND rowid % 5 = 1"});
        return made ? std::move(c) : std::unique_ptr<Catalogue>();
    }();
    return built.get();
}

// The folder the disks are mounted under. It must agree with the /media/ann paths written by
// drives_catalogue, or their files would not be counted as being on a drive.
const std::vector<fs::path> volume_roots{"/media/ann"};

// 1M files: one in ten on one of three disks, one in twenty on another device.
Catalogue* drives_catalogue() {
    static std::unique_ptr<Catalogue> built = [] {
        auto c = std::make_unique<Catalogue>();
        // File 30 goes to /media/ann/Disk0/d30 and file 31 to /home/ann/d31. Files of the other
        // device have numbers ending in 7 and disk files numbers ending in 0, so the two groups
        // never overlap: 100,000 on disks, 50,000 on the other device and 850,000 in this device's
        // home.
        const bool made = fill(
            c->korvex,
            {devices,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000), "
             "placed(i, folder) AS (SELECT i, CASE WHEN i % 10 = 0 THEN '/media/ann/Disk' || (i % 3) || '/d' || "
             "(i % 100) ELSE '/home/ann/d' || (i % 1000) END FROM n) "
             "INSERT INTO files (id, device_id, uri, path, parent_dir, filename, file_type, size_bytes, created_at, "
             "modified_at, indexed_at, source, index_status) "
             "SELECT 'f' || i, CASE WHEN i % 20 = 7 THEN 'other' ELSE 'here' END, folder || '/file' || i, "
             "folder || '/file' || i, folder, 'file' || i, 'pdf', 1000, 0, 0, 1, 'auto_scan', 'indexed' FROM placed"});
        return made ? std::move(c) : std::unique_ptr<Catalogue>();
    }();
    return built.get();
}

bool read_gallery() {
    // Opened anew on each call, so the time includes opening the database. The catalogue must have
    // been built; ours and shell check that first.
    auto db = korvex::db::open_sync_ro(photos_catalogue()->korvex);
    if (!db) return false;
    const auto placing = gallery::Placing::of(korvex::places::Volumes(volume_roots), "/home/ann");
    auto photos = gallery::all_photos(*db, placing);
    // Guards against timing a read that found too little: 5,000 photos with 500 pairs of copies
    // merge to 4,500, so the bound sits a little below that.
    return photos && photos->size() > 4000;
}

bool count_drives() {
    auto db = korvex::db::open_sync_ro(drives_catalogue()->korvex);
    if (!db) return false;
    auto counts = drives::counts_of(*db, volume_roots);
    // The rows name three disks, Disk0 to Disk2, and the check wants four entries, so changing the
    // number of disks in drives_catalogue means changing this number.
    return counts && counts->size() == 4;
}

template <bool (*Work)(), Catalogue* (*Of)()>
void ours(benchmark::State& state) {
    // Calling Of here builds the catalogue before the timed loop, so filling it is not measured,
    // and a failed build is caught before Work uses the pointer.
    if (Of() == nullptr) return state.SkipWithError("could not build the catalogue");
    for (auto _ : state) {
        // A call that fails stops the benchmark with an error, as a quick failure would otherwise
        // look like a good time.
        if (!Work()) return state.SkipWithError("the call failed");
    }
}

template <bool (*Work)(), Catalogue* (*Of)()>
void shell(benchmark::State& state) {
    Catalogue* c = Of();
    if (c == nullptr) return state.SkipWithError("could not build the catalogue");
    const auto script = c->temp.path() / "statements.sql";
    // Work runs once, untimed, to record the statements it sends; the script made of them is what
    // the sqlite3 shell is timed on. The comparison therefore follows the code when its queries
    // change.
    if (!bench_support::write_script(script, bench_support::statements_of([] { Work(); })))
        return state.SkipWithError("nothing recorded");
    bench_support::time_shell(state, c->korvex, script);
}

// ---- one process a tile ----

double warm_route_seconds() {
    const auto thumbnails = velk_terminal::asset_route::reader_thumbnails(reader_program());
    // One answer is thrown away before the clock starts, so starting the reader is not part of the
    // mean.
    const auto request = tile_request();
    (void)assets::answer(photo().scope, request, thumbnails);
    constexpr int runs = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) (void)assets::answer(photo().scope, request, thumbnails);
    // The mean of one answer in seconds, the unit of the hyperfine means it is set against: 0.5 s
    // for 20 runs gives 0.025.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void compare_programs() {
    const fs::path dir = fs::canonical(photo().dir.path());
    const fs::path request = dir / "request.bin";
    {
        // The frame korvex-reader reads from its stdin, as the route's pool writes it.
        const base::UniqueFd file(::open(request.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // Asks for the same photo and side as the route does, so the single process and the warm
        // reader do the same work.
        const std::string frame = pool::encode_request({.reader = "thumbnail", .path = photo().path, .side = tile});
        // Without a complete request file there is nothing to feed the reader, so the comparison
        // ends with no table. On success the file is closed at the end of this block, before a
        // command reads it.
        if (!file || !pool::write_frame(file.get(), frame)) return;
    }
    // vipsthumbnail must stay first, because means[0] is what every ratio is divided by. The
    // reader's command uses redirections, so it has to run through a shell, as hyperfine does by
    // default. Its memory limit, 1 << 30, is 1 GiB in bytes.
    const std::vector<std::pair<std::string, std::string>> peers = {
        {"vipsthumbnail --size 320 (JPEG)", "/usr/bin/vipsthumbnail " + photo().path.string() + " --size 320 -o " +
                                                (dir / "vips.jpg").string()},
        {"korvex-reader (thumbnail, 320)", reader_program().string() + " --memory-limit=" + std::to_string(std::size_t{1} << 30) +
                                               " < " + request.string() + " > /dev/null"},
    };
    // Three untimed runs of each command come first, so the files are already in the system's
    // cache when timing starts.
    std::vector<std::string> args{"--warmup", "3", "--min-runs", "20"};
    // Each name goes in just before its command, as hyperfine gives names to commands in order.
    for (const auto& [name, command] : peers) args.insert(args.end(), {"--command-name", name, command});
    const auto means = velk_testing::hyperfine_means(std::move(args), dir / "hyperfine.json");
    // The table reads names and means by the same index, so the counts must match, and the first
    // mean must be above zero because it is the divisor.
    if (means.size() != peers.size() || means[0] <= 0) {
        std::fprintf(stderr, "hyperfine gave no usable results\n");
        return;
    }
    // Timed after hyperfine has finished, so the two measurements do not disturb each other.
    const double warm = warm_route_seconds();
    std::printf("\n4000 x 3000 JPEG to a 320-pixel tile (hyperfine means; the warm route timed in process)\n");
    std::printf("%-44s %10s %8s\n", "way", "mean ms", "ratio");
    for (std::size_t i = 0; i < peers.size(); ++i)
        std::printf("%-44s %10.1f %8.2f\n", peers[i].first.c_str(), means[i] * 1000, means[i] / means[0]);
    // A ratio below 1 means faster than vipsthumbnail: 20 ms against 100 ms prints 0.20.
    std::printf("%-44s %10.1f %8.2f\n", "the asset route, warm reader", warm * 1000, warm / means[0]);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The route benchmark and the program comparison both need the photo, so nothing is run
    // without it.
    if (!photo().make()) return 1;
    // The decoding happens in the reader process, whose work this process's CPU time would miss,
    // so wall time is used.
    benchmark::RegisterBenchmark("asset route: 320 tile of 4000x3000 JPEG, warm reader", route_tile)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    // Registering builds nothing; a catalogue is filled when a benchmark using it first runs, so a
    // filter that leaves those out also saves the filling.
    benchmark::RegisterBenchmark("all_photos: 5,000 of 200k files", ours<read_gallery, photos_catalogue>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sqlite3 shell: all_photos' statements", shell<read_gallery, photos_catalogue>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("drives counts: 1M files", ours<count_drives, drives_catalogue>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sqlite3 shell: the counts' statements", shell<count_drives, drives_catalogue>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs whatever benchmark filter was given. If it gives up, it prints no table and the exit
    // code is still 0.
    compare_programs();
    return 0;
}
