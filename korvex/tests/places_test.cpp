#include "korvex/places.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/scanner/wechat.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::places::MountInfo;
using korvex::places::Neighbours;
using korvex::places::Place;
using korvex::places::StorageKind;
using korvex::places::Volumes;
using velk_testing::ok;

TEST(PlacesTest, MountTableLinesAreReadWithTheirEscapes) {
    // The number of fields before the lone dash varies: none after the options for the stick,
    // "shared:50 master:2" for the network share. The type and source therefore have to be found
    // after the dash, not at a fixed position. The text holds the four characters \040, which must
    // come out as one space. The last three lines have no dash, no options after the source, or
    // nothing at all, and add no entry.
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
        "40 22 0:50 / /media/ann/My\\040Disk rw,nosuid shared:50 master:2 - cifs //srv/Share rw,vers=3.1.1\n"
        "41 22 8:33 / /media/ann/STICK ro,nosuid - vfat /dev/sdc1 ro\n"
        "42 22 8:34 / /no/separator rw ext4 /dev/x rw\n"
        "43 22 8:35 / /too/short rw - ext4\n"
        "\n";
    EXPECT_EQ(korvex::places::parse_mountinfo(table),
              (std::vector<MountInfo>{{"/", "ext4", "/dev/sda1", false, false},
                                      {"/media/ann/My Disk", "cifs", "//srv/Share", false, false},
                                      {"/media/ann/STICK", "vfat", "/dev/sdc1", true, false}}));
}

TEST(PlacesTest, NetworkFileSystemsByTheirExactNames) {
    for (std::string_view type : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "afpfs", "webdav", "davfs", "ftp"}) {
        EXPECT_TRUE(korvex::places::is_network_fs(type)) << type;
    }
    // Names are compared whole and with their case, so "SMBFS" fails although "smbfs" passes.
    // "fuse" and "autofs" do not reveal a network by themselves and count as local, as does an
    // empty type.
    for (std::string_view type : {"SMBFS", "ext4", "fuse", "autofs", ""}) {
        EXPECT_FALSE(korvex::places::is_network_fs(type)) << type;
    }
}

// A volumes folder with mounted, unmounted and unwanted volumes, described
// by a mount table of our own.
class VolumesTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, and root, table and volumes each use
    // ones above them, so this order has to stay.
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    // Symbolic links in the temporary path are resolved before the two folders are appended,
    // because canonical needs an existing path and "media/ann" is only created in SetUp. The mount
    // lines are built from this same root, so folders and table spell it alike.
    fs::path root = fs::canonical(temp.path()) / "media" / "ann";
    fs::path table = temp.path() / "mountinfo";
    // This is built before SetUp writes the table, so the expectations below hold only if the
    // table is read when a question is asked, not on construction.
    Volumes volumes{{root}, table};

    void SetUp() override {
        // "Unmounted" gets a folder but no mount line. The other five are all mounted, so whatever
        // is left out of the list among them is left out for another reason.
        for (const char* name : {"Disk", "My Disk", "Stick", ".hidden", "Unmounted", "Backup"}) {
            fs::create_directories(root / name);
        }
        // This folder marks "Backup" as a backup disk, which is its only difference from "Disk".
        fs::create_directories(root / "Backup" / "Backups.backupdb");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test reads it. The line for "/" gives every path outside the volumes a
        // mount to fall back on.
        std::ofstream(table) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             << mount("Disk", "rw", "ext4") << mount("My\\040Disk", "rw", "ext4")
                             << mount("Stick", "ro", "vfat") << mount(".hidden", "rw", "ext4")
                             << mount("Backup", "rw", "ext4");
    }
    // The name goes in as given, so a space must already be written as \040. The options appear on
    // both sides of the dash: mount("Stick", "ro", "vfat") gives "50 22 8:9 / ROOT/Stick ro - vfat
    // /dev/sdz ro", with ROOT standing for the root's path.
    std::string mount(const std::string& name, const std::string& options, const std::string& type) {
        return "50 22 8:9 / " + root.string() + "/" + name + " " + options + " - " + type + " /dev/sdz " + options +
               "\n";
    }
};

TEST_F(VolumesTest, OnlyThePersonsOwnMountedVolumesAreListed) {
    // Four of the six folders drop out: "Stick" is read-only, ".hidden" starts with a dot,
    // "Unmounted" has no mount line and "Backup" holds backups. Comparing vectors also fixes the
    // order of the two that remain.
    EXPECT_EQ(volumes.volumes(), (std::vector<fs::path>{root / "Disk", root / "My Disk"}));
    // A root that does not exist gives an empty list, not an error.
    EXPECT_EQ(Volumes({temp.path() / "no-such-root"}, table).volumes(), std::vector<fs::path>{});
}

TEST_F(VolumesTest, AVolumeIsAwayWhenItsFolderIsMissingOrNotAMountPoint) {
    struct Case {
        fs::path path;
        std::optional<fs::path> volume;
        bool away;
    };
    // The volume is the first folder below the root, taken from the path whether or not it exists:
    // "Unplugged" is named as a volume although no such folder was made. Being away concerns the
    // volume alone, so "Disk/a/b.txt" is not away even though neither "a" nor "b.txt" exists. The
    // root itself and paths outside it belong to no volume and are never away.
    const std::vector<Case> cases = {
        {root / "Disk" / "a" / "b.txt", root / "Disk", false},
        {root / "Unmounted" / "x", root / "Unmounted", true},
        {root / "Unplugged" / "x", root / "Unplugged", true},
        {root, std::nullopt, false},
        {temp.path() / "elsewhere", std::nullopt, false},
        {"/home/ann/Disk/x", std::nullopt, false},
    };
    // A root written with a trailing slash must give the same volumes, or the first folder below
    // it would be cut out wrongly.
    const Volumes slashed({root.string() + "/"}, table);
    for (const auto& c : cases) {
        EXPECT_EQ(volumes.volume_of(c.path), c.volume) << c.path;
        EXPECT_EQ(slashed.volume_of(c.path), c.volume) << c.path;
        EXPECT_EQ(volumes.is_away(c.path), c.away) << c.path;
    }
}

TEST_F(VolumesTest, MountInfoNamesTheInnermostMountOfAnExistingPath) {
    fs::create_directories(root / "Disk" / "sub");
    // Both "/" and "Disk" contain this folder; the deeper mount has to win.
    EXPECT_EQ(volumes.mount_info(root / "Disk" / "sub").value().mounted_on, (root / "Disk").string());
    // The folder exists but nothing is mounted on it, so the answer is the file system that holds
    // it. That difference is what tells an unmounted volume from a mounted one.
    EXPECT_EQ(volumes.mount_info(root / "Unmounted").value().mounted_on, "/");
    // "/" would contain this path too, but a path that does not exist gets no answer at all.
    EXPECT_EQ(volumes.mount_info(root / "Unplugged"), std::nullopt);
    EXPECT_EQ(Volumes({root}, temp.path() / "no-table").mount_info(root), std::nullopt);
}

// ---- places of files ----

// The rules of the layers above, as the home views hand them in.
const Neighbours neighbours{
    [](std::string_view path) -> std::optional<std::string> {
        // An address inside an archive is replaced by the archive's own path, so the folders
        // within the archive never take part in the walk. Returning nothing for other paths leaves
        // them to be treated as ordinary ones.
        auto parts = korvex::db::archive_members::parts(path);
        if (!parts) return std::nullopt;
        return parts->archive;
    },
    korvex::scanner::wechat::received_root,
};

TEST(PlaceTest, FilingNamesAreDatesCameraFoldersAndExportWords) {
    struct Case {
        std::string name;
        bool filed;
    };
    // The whole name must fit one form once white space around it is trimmed, including the wide
    // space U+3000; "2019 Trip" has a word too many. Years start with 19 or 20, so "1899" and
    // "2119" fail. Digits without separators are a date only as eight, so "201905" fails. A camera
    // folder is three digits and five more characters: "100APPLE" fits, "10APPLE" and "100APPLE1"
    // do not. "05" alone is too vague to be a date, which is why month folders are kept further
    // down.
    const std::vector<Case> cases = {
        {"2019", true},
        {"2019-05", true},
        {"2019_05_12", true},
        {"2019.5.1", true},
        {"2019 05", true},
        {"20190512", true},
        {"12-05-2019", true},
        {"1.5.1999", true},
        {"May 2019", true},
        {"Sept. 12, 2019", true},
        {"Sept. 12 2019", true},
        {"september 2019", true},
        {"DEC 1999", true},
        {"2019年", true},
        {"2019年5月", true},
        {"2019年5月12日", true},
        {"20١٩", true},  // any decimal digits, as the year's last two
        {"Photos from 2021", true},
        {"DCIM", true},
        {"100APPLE", true},
        {"100canon", true},
        {"101_PANA", true},
        {"Camera", true},
        {"Camera Roll", true},
        {"camera uploads", true},
        {"Originals", true},
        {"MASTERS", true},
        {" 2019 ", true},
        {"\t2019\u3000", true},
        {"05", false},
        {"2019 Trip", false},
        {"1899", false},
        {"2119", false},
        {"201905", false},
        {"2019-05-12-01", false},
        {"May2019", false},
        {"12, 2019", false},
        {"2019年5日", false},
        {"Photos from 2019 trip", false},
        {"DCIM2", false},
        {"10APPLE", false},
        {"100APPLE1", false},
        {"Cameras", false},
        {"original", false},
        {"", false},
        {"  ", false},
        {"2019\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(korvex::places::is_filing_name(c.name), c.filed) << '"' << c.name << '"';
}

// A home folder, a volumes folder, and a volume named "Share" on the network.
class PlacesOfTest : public ::testing::Test {
protected:
    // Neither the volumes nor the table need to exist: placing a file uses only the root's path,
    // so "/media/ann/CARD" counts as a volume without being mounted.
    const Volumes volumes{{"/media/ann"}, "/no/mountinfo"};
    std::vector<fs::path> asked;
    // Each question is recorded in asked, so a test can check which roots were put to it and how
    // often. Only "Share" is answered as a network drive.
    korvex::places::NetworkTest on_network = [this](const fs::path& root) {
        asked.push_back(root);
        return root == "/media/ann/Share";
    };

    Place place(std::string_view path, const fs::path& home = "/home/ann") {
        return korvex::places::place_of(path, home, volumes, on_network, neighbours);
    }
};

TEST_F(PlacesOfTest, ThePlaceFolderIsTheNearestFolderNotNamedForFiling) {
    using enum StorageKind;
    // Fields left out of want are compared as the defaults of Place, so an omitted name or trail
    // is a check that it stays empty.
    struct Case {
        std::string name;
        std::string path;
        fs::path home;
        Place want;
    };
    // The provider's folder is the root of its storage. The trail starts below it, so "My Drive"
    // becomes the location while the shown path still runs from home. With an empty home the same
    // kind of folder is only a plain path.
    const std::string drive = "/home/ann/Library/CloudStorage/GoogleDrive-Ann";
    const std::string icloud = "/home/ann/Library/Mobile Documents/com~apple~CloudDocs";
    // The received-files rule answers with this folder, which becomes both key and location. The
    // month folder below it is dropped, and name, trail and shown stay empty.
    const std::string chat = "/home/ann/Documents/xwechat_files/wxid_1/msg/file";
    // The last component is dropped as the file, then folders with filing names are passed until
    // another name or the storage's root is reached. "Pictures/2019/05/img.jpg" stops at once on
    // "05", but "Pictures/2019/img.jpg" passes "2019" and ends at "Pictures". A trailing slash is
    // removed first, so in "Pictures/2019/05/" the "05" is taken for the file and the place is
    // "Pictures". The location is the first folder of the trail, or the root when the trail is
    // empty; at a volume's root the name is the volume's.
    const std::vector<Case> cases = {
        {"a month folder is kept", "/home/ann/Pictures/2019/05/img.jpg", "/home/ann",
         {.key = "/home/ann/Pictures/2019/05", .name = "05", .trail = {"Pictures", "2019", "05"},
          .location = "/home/ann/Pictures", .location_name = "Pictures", .shown = "~/Pictures/2019/05"}},
        {"a year folder is passed", "/home/ann/Pictures/2019/img.jpg", "/home/ann",
         {.key = "/home/ann/Pictures", .name = "Pictures", .trail = {"Pictures"}, .location = "/home/ann/Pictures",
          .location_name = "Pictures", .shown = "~/Pictures"}},
        {"dates of every form are passed",
         "/home/ann/Rome/2019_05_12/12-05-2019/20190512/Sept. 12, 2019/2019年5月12日/Photos from 2019/a.jpg",
         "/home/ann",
         {.key = "/home/ann/Rome", .name = "Rome", .trail = {"Rome"}, .location = "/home/ann/Rome",
          .location_name = "Rome", .shown = "~/Rome"}},
        {"camera card and export folders are passed", "/home/ann/Backup/DCIM/100CANON/Originals/ MASTERS /IMG.JPG",
         "/home/ann",
         {.key = "/home/ann/Backup", .name = "Backup", .trail = {"Backup"}, .location = "/home/ann/Backup",
          .location_name = "Backup", .shown = "~/Backup"}},
        {"a dated name with words is kept", "/home/ann/Pictures/2019 Trip/a.jpg", "/home/ann",
         {.key = "/home/ann/Pictures/2019 Trip", .name = "2019 Trip", .trail = {"Pictures", "2019 Trip"},
          .location = "/home/ann/Pictures", .location_name = "Pictures", .shown = "~/Pictures/2019 Trip"}},
        {"directly in home", "/home/ann/notes.txt", "/home/ann",
         {.key = "/home/ann", .location = "/home/ann", .shown = "~"}},
        {"the walk stops at home", "/home/ann/2019/Camera Roll/a.jpg", "/home/ann",
         {.key = "/home/ann", .location = "/home/ann", .shown = "~"}},
        {"outside home", "/tmp/x.txt", "/home/ann",
         {.key = "/tmp", .name = "tmp", .trail = {"tmp"}, .location = "/tmp", .location_name = "tmp", .shown = "/tmp"}},
        {"the walk stops at the disk's root", "/2019/a.jpg", "/home/ann",
         {.key = "/", .location = "/", .shown = "/"}},
        {"the root has no parent", "/", "/home/ann", {.key = "/", .location = "/", .shown = "/"}},
        {"an empty path", "", "/home/ann", {.location = "/"}},
        {"no home: no cloud folders, full paths shown", "/home/ann/Library/CloudStorage/Dropbox/2019/a.txt", "",
         {.key = "/home/ann/Library/CloudStorage/Dropbox", .name = "Dropbox",
          .trail = {"home", "ann", "Library", "CloudStorage", "Dropbox"}, .location = "/home",
          .location_name = "home", .shown = "/home/ann/Library/CloudStorage/Dropbox"}},
        {"trailing slashes, and a doubled one", "/home//ann/Pictures/2019/05/", "/home/ann/",
         {.key = "/home/ann/Pictures", .name = "Pictures", .trail = {"Pictures"}, .location = "/home/ann/Pictures",
          .location_name = "Pictures", .shown = "~/Pictures"}},
        {"bytes that are not UTF-8", "/home/ann/Caf\xe9/2019/a.jpg", "/home/ann",
         {.key = "/home/ann/Caf\uFFFD", .name = "Caf\uFFFD", .trail = {"Caf\uFFFD"},
          .location = "/home/ann/Caf\uFFFD", .location_name = "Caf\uFFFD", .shown = "~/Caf\uFFFD"}},
        {"a local volume's card folders up to its root", "/media/ann/CARD/DCIM/100APPLE/IMG_0001.JPG", "/home/ann",
         {.storage = external_disk, .storage_name = "CARD", .key = "/media/ann/CARD", .name = "CARD",
          .location = "/media/ann/CARD", .location_name = "CARD", .shown = "/media/ann/CARD"}},
        {"a network volume", "/media/ann/Share/Projects/2019/plan.pdf", "/home/ann",
         {.storage = network_drive, .storage_name = "Share", .key = "/media/ann/Share/Projects", .name = "Projects",
          .trail = {"Projects"}, .location = "/media/ann/Share/Projects", .location_name = "Projects",
          .shown = "/media/ann/Share/Projects"}},
        {"the volumes folder itself is no volume", "/media/ann/", "/home/ann",
         {.key = "/media", .name = "media", .trail = {"media"}, .location = "/media", .location_name = "media",
          .shown = "/media"}},
        {"a cloud folder", drive + "/My Drive/Plans/a.pdf", "/home/ann",
         {.storage = cloud, .storage_name = "Google Drive", .key = drive + "/My Drive/Plans", .name = "Plans",
          .trail = {"My Drive", "Plans"}, .location = drive + "/My Drive", .location_name = "My Drive",
          .shown = "~/Library/CloudStorage/GoogleDrive-Ann/My Drive/Plans"}},
        {"the cloud storage folder itself is this computer's", "/home/ann/Library/CloudStorage", "/home/ann",
         {.key = "/home/ann/Library", .name = "Library", .trail = {"Library"}, .location = "/home/ann/Library",
          .location_name = "Library", .shown = "~/Library"}},
        {"iCloud Drive", icloud + "/Trip/a.jpg", "/home/ann",
         {.storage = icloud_drive, .key = icloud + "/Trip", .name = "Trip", .trail = {"Trip"},
          .location = icloud + "/Trip", .location_name = "Trip",
          .shown = "~/Library/Mobile Documents/com~apple~CloudDocs/Trip"}},
        {"an archive member stands in its archive", "archive:///home/ann/Downloads/photos.zip!/2019/a.jpg",
         "/home/ann",
         {.key = "/home/ann/Downloads/photos.zip", .name = "photos.zip", .trail = {"Downloads", "photos.zip"},
          .location = "/home/ann/Downloads", .location_name = "Downloads", .shown = "~/Downloads/photos.zip"}},
        {"received chat files are shown nowhere", chat + "/2024-05/report.pdf", "/home/ann",
         {.storage = wechat, .key = chat, .location = chat}},
        {"the Photos library", "photos-library://asset/123", "/home/ann",
         {.storage = photos_library, .key = "photos-library://", .location = "photos-library://"}},
        {"the Photos library's bare address", "photos-library://", "",
         {.storage = photos_library, .key = "photos-library://", .location = "photos-library://"}},
        {"one slash short of the Photos library", "photos-library:/x", "/home/ann",
         {.key = "photos-library:", .location = "/", .shown = "photos-library:"}},
    };
    for (const auto& c : cases) {
        // The fixture lives through the whole loop, so questions from the previous case have to be
        // forgotten here.
        asked.clear();
        const Place got = place(c.path, c.home);
        EXPECT_EQ(got.storage, c.want.storage) << c.name;
        EXPECT_EQ(got.storage_name, c.want.storage_name) << c.name;
        EXPECT_EQ(got.key, c.want.key) << c.name;
        EXPECT_EQ(got.name, c.want.name) << c.name;
        EXPECT_EQ(got.trail, c.want.trail) << c.name;
        EXPECT_EQ(got.location, c.want.location) << c.name;
        EXPECT_EQ(got.location_name, c.want.location_name) << c.name;
        EXPECT_EQ(got.shown, c.want.shown) << c.name;
        // Only a volume's root is put to the network test, once.
        const bool on_volume = c.want.storage == external_disk || c.want.storage == network_drive;
        // The expected root is built from storage_name, which for a volume is its folder's name:
        // the "Share" case must have asked for "/media/ann/Share" and nothing else. Network tests
        // can be slow, so paths in home, cloud folders and archives must ask nothing.
        EXPECT_EQ(asked, on_volume ? std::vector<fs::path>{"/media/ann/" + c.want.storage_name} : std::vector<fs::path>{})
            << c.name;
    }
}

TEST_F(PlacesOfTest, CloudStorageIsNamedByItsProvider) {
    struct Case {
        std::string folder;
        std::string storage_name;
    };
    // The provider is the text before the dash, or the whole folder name when there is none, and
    // "GoogleDrive" is written as two words. "-x" has nothing before its dash and gets an empty
    // name, but is still cloud storage.
    const std::vector<Case> cases = {
        {"GoogleDrive-ann@example.com", "Google Drive"},
        {"OneDrive-Personal", "OneDrive"},
        {"Box-Box", "Box"},
        {"Dropbox", "Dropbox"},
        {"-x", ""},
    };
    for (const auto& c : cases) {
        const Place got = place("/home/ann/Library/CloudStorage/" + c.folder + "/a.txt");
        EXPECT_EQ(got.storage, StorageKind::cloud) << c.folder;
        EXPECT_EQ(got.storage_name, c.storage_name) << c.folder;
        // The file lies directly in the provider's folder, so the trail is empty and the place
        // takes the storage's name. The key keeps the full folder name, so two accounts of one
        // provider stay apart.
        EXPECT_EQ(got.name, c.storage_name) << c.folder;
        EXPECT_EQ(got.key, "/home/ann/Library/CloudStorage/" + c.folder) << c.folder;
    }
}

TEST_F(PlacesOfTest, WithoutNeighboursArchiveAndChatAddressesArePlainPaths) {
    const Place member = korvex::places::place_of("archive:///home/ann/a.zip!/b.txt", "/home/ann", volumes,
                                                  on_network, Neighbours{});
    // Without the archive rule the address is split like any path: the run of slashes shrinks to
    // one and "b.txt" is dropped as the file, leaving "a.zip!" as the folder.
    EXPECT_EQ(member.key, "archive:/home/ann/a.zip!");
    const Place chat = korvex::places::place_of("/home/ann/Documents/xwechat_files/wxid_1/msg/file/a.pdf",
                                                "/home/ann", volumes, on_network, Neighbours{});
    // The same folder that the chat rule hides is now an ordinary one in home, with a path to
    // show.
    EXPECT_EQ(chat.storage, StorageKind::this_mac);
    EXPECT_EQ(chat.shown, "~/Documents/xwechat_files/wxid_1/msg/file");
}

TEST_F(PlacesOfTest, JsonKeepsTheFieldOrderAndWritesTheKindAsAWord) {
    // Comparing the written text, not parsed values, is what pins the order of the fields.
    EXPECT_EQ(korvex::places::to_json(place("/media/ann/Share/Projects/plan.pdf")).dump(),
              R"({"storage":"network_drive","storage_name":"Share","key":"/media/ann/Share/Projects",)"
              R"("name":"Projects","trail":["Projects"],"location":"/media/ann/Share/Projects",)"
              R"("location_name":"Projects","shown":"/media/ann/Share/Projects"})");
    // Empty fields are written as "" and [], not left out, so a reader finds the same eight fields
    // for each kind of storage.
    EXPECT_EQ(korvex::places::to_json(place("photos-library://x")).dump(),
              R"({"storage":"photos_library","storage_name":"","key":"photos-library://","name":"",)"
              R"("trail":[],"location":"photos-library://","location_name":"","shown":""})");
}

TEST(PlaceTest, PlaceHereUsesTheHomeFolderFromTheEnvironment) {
    const base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    const std::string home = temp.path().string();
    // The variable has to be set before place_here is called, as that is where the home folder
    // comes from. Nothing is created below it: the file's path is only compared with it.
    const velk_testing::ScopedEnv set_home("HOME", home);
    const Place got = korvex::places::place_here(home + "/Pictures/2019/a.jpg", neighbours);
    EXPECT_EQ(got.storage, StorageKind::this_mac);
    EXPECT_EQ(got.key, home + "/Pictures");
    EXPECT_EQ(got.shown, "~/Pictures");
    // Outside home the filing rule still applies, so "2019" is passed, but the path is shown in
    // full without "~".
    EXPECT_EQ(korvex::places::place_here("/tmp/2019/x", neighbours).shown, "/tmp");
}

}  // namespace
