// A whole chat export of an account on the stand-in in this process: 50
// chats of 2,000 messages and 500 pictures of 1 MiB (10 per chat), fetched,
// written and packed; its wall time and the peak resident size it adds
// (which should stay near one history page and one picture, the stand-in's
// serving side included). Then the packing alone of the same folder, ours
// against `zip -6 -r` (storing the same pictures with -n) and `bsdtar
// --format zip`, in MB/s with ratios.
//
// Run: build/bench/bench_chat_export [scale]   (0.1 makes 5 chats and 50 pictures)

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "child_measure.hpp"
#include "morva/client/media.hpp"
#include "morva/export_/run.hpp"
#include "morva/export_/zip.hpp"
#include "morva/proto/ids.hpp"
#include "morva/standin/store.hpp"
#include "standin_accounts.hpp"
#include "velk_testing/peak_memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace v0 = morva::proto::v0;
using bench_support::give_up;

constexpr int messages_per_chat = 2000;
constexpr int pictures_per_chat = 10;
constexpr std::size_t picture_bytes = 1 << 20;

// A xorshift generator, so the same seed gives the same bytes. The output hardly compresses, much
// like real JPEG data. The + 1 gives seed 0 a starting state of 1, because a state of zero would
// stay zero and fill the picture with nulls.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<char>(x);
    }
    return bytes;
}

// Fills the account's chats straight into the stand-in's database.
void seed(const bench_support::StandinAccounts& standin, const std::string& me, int chats) {
    // Writing through the store skips the client, so the 100,000 messages of a full run need no
    // round trips. It has to happen before the client is started on the account.
    auto store = morva::standin::Store::open(standin.database());
    if (!store) give_up(store.error().message);
    fs::path objects = standin.database();
    // += extends the file name itself, so "x.db" becomes "x.db.media" beside the database; /=
    // would have named something inside it.
    objects += ".media";
    for (int c = 0; c < chats; ++c) {
        auto peer = store->create_account("+4477009" + std::to_string(10000 + c));
        if (!peer) give_up(peer.error().message);
        (void)store->set_display_name(peer->id, "Person " + std::to_string(c));
        bool created = false;
        auto chat = store->direct_chat(me, peer->id, created);
        if (!chat) give_up(chat.error().message);
        for (int m = 1; m <= messages_per_chat; ++m) {
            v0::Body body;
            // True at every 200th message, so 200, 400 and on to 2000 carry pictures, ten in each
            // chat.
            if (m % (messages_per_chat / pictures_per_chat) == 0) {
                // m stays below 100000, so the seed differs for each chat and message and no two
                // pictures share their bytes.
                const std::string bytes = noise(picture_bytes, static_cast<std::uint32_t>(c * 100000 + m));
                const std::string media_id = base::uuid_text(morva::proto::ids::new_id());
                if (!base::write_file_atomic(objects / media_id, bytes, 0644)) give_up("a picture was not stored");
                // Size and digest are taken from the bytes just stored, so the entry describes
                // exactly the object filed under this id.
                body.kind.set_media(v0::Media{.media_id = media_id,
                                              .mime = "image/jpeg",
                                              .bytes = bytes.size(),
                                              .sha256 = morva::client::media::sha256_of(bytes)});
            } else {
                body.kind.set_text().text = "message " + std::to_string(m) + " of the chat, with “quotes” & <marks> ✓";
            }
            // Messages are dated a minute apart and end at the present: m = 1 lies 1,999 minutes
            // back, m = 2000 at now. Odd ones come from the peer and even ones from the account
            // itself, which makes it the sender of all the pictures.
            auto sent =
                store->append_entry(v0::Entry{.stream_id = *chat,
                                              .producer_kind = v0::SenderKind::SENDER_KIND_PERSON,
                                              .created_at_ms = base::unix_millis() - (messages_per_chat - m) * 60'000LL,
                                              .body = std::move(body),
                                              .producer_account_id = m % 2 == 0 ? me : peer->id});
            if (!sent) give_up(sent.error().message);
        }
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sums file contents only, with no allowance for directories or names. This uncompressed size is
// the common basis for all three packing rates.
std::uint64_t folder_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        if (item.is_regular_file()) total += item.file_size();
    return total;
}

void row(const char* what, double ours, double peer, const char* peer_name) {
    std::printf("%-40s %10.1f %10.1f %8.2fx  (MB/s, ours / %s)\n", what, ours, peer, ours / peer, peer_name);
}

}  // namespace

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    // A scale that is not a number reads as 0, and the lower bound then still leaves one chat to
    // export.
    const int chats = std::max(1, static_cast<int>(50 * scale));
    const bench_support::StandinAccounts standin;
    const auto session = standin.sign_in("+447700900123");
    seed(standin, session.account_id, chats);
    const auto started = standin.start(session);

    auto temp = base::PrivateTempDir::create();
    if (!temp) give_up("no temporary folder");
    const fs::path target = temp->path() / "export.zip";
    // Reset only after seeding, whose pictures would otherwise count as the export's peak. The
    // value read next is the level already held, so the later difference is what the export added.
    velk_testing::reset_peak_memory();
    const auto held_before = velk_testing::peak_memory_kib();
    const auto start = std::chrono::steady_clock::now();
    const auto done = morva::export_::run::export_chats(*started.client, {.target = target});
    // Read before the peak and the printing, so neither is counted in the export's time.
    const double export_seconds = seconds_since(start);
    const auto peak_added = velk_testing::peak_memory_kib() - held_before;
    if (!done) give_up(done.error().message);
    std::printf(
        "export of %llu chats, %llu messages, %llu pictures (%llu missing): %.2f s, %.1f MB zip; peak RSS added %llu "
        "KiB "
        "(one picture is %zu KiB)\n",
        static_cast<unsigned long long>(done->chats), static_cast<unsigned long long>(done->messages),
        static_cast<unsigned long long>(done->media), static_cast<unsigned long long>(done->media_missing),
        export_seconds, done->bytes / 1e6, static_cast<unsigned long long>(peak_added), picture_bytes / 1024);

    // The packing alone, on the folder the zip holds.
    const fs::path folder = temp->path() / "unpacked";
    if (bench::measured({"/usr/bin/unzip", "-q", target.string(), "-d", folder.string()}).status != 0)
        give_up("unzip failed");
    // Relies on the zip holding one top folder: the first entry found becomes the root that all
    // three packers work on.
    fs::path root = fs::directory_iterator(folder)->path();
    const double megabytes = static_cast<double>(folder_bytes(root)) / 1e6;
    const auto pack_start = std::chrono::steady_clock::now();
    {
        // O_EXCL insists on a new file. The enclosing block closes the descriptor before the clock
        // is read, so the close is part of our time.
        base::UniqueFd out(::open((temp->path() / "ours.zip").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!morva::export_::zip::zip_dir(root, out.get(), "top")) give_up("our packing failed");
    }
    const double ours = megabytes / seconds_since(pack_start);
    // The two paths travel as $0 and $1 instead of being pasted into the script, so they need no
    // escaping. The cd makes the stored names relative, and exec puts zip in the shell's place, so
    // no shell stays beside it during the measurement.
    const auto zip = bench::measured({"/bin/sh", "-c", "cd \"$0\" && exec /usr/bin/zip -6 -r -q -n .jpg \"$1\" .",
                                      root.string(), (temp->path() / "zip.zip").string()});
    // -C does the work of the cd above, so no shell is needed here.
    const auto bsdtar = bench::measured({"/usr/bin/bsdtar", "--format", "zip", "-cf",
                                         (temp->path() / "bsdtar.zip").string(), "-C", root.string(), "."});
    if (zip.status != 0 || bsdtar.status != 0) give_up("a peer did not run");
    std::printf("packing %.1f MB:\n", megabytes);
    // Both sides are rates over the same megabytes, so a ratio above 1 means ours packed faster.
    row("zip_dir against zip -6 -r -n .jpg", ours, megabytes / zip.seconds, "zip");
    row("zip_dir against bsdtar --format zip", ours, megabytes / bsdtar.seconds, "bsdtar");
    return 0;
}
