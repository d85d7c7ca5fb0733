#pragma once
// Named read queries over the catalogue (`files` and what hangs off a file:
// fields, tags, content, its device) that the application asks. Each takes
// a borrowed connection, binds every outside value, and writes nothing.
// "This device" is the devices row marked current.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::db::file_queries {

using base::sqlite::Connection;

// ---- photos ----

// A photo row with the fields the gallery shows.
struct GalleryPhoto {
    std::string id, path, name;
    std::optional<std::int64_t> created;  // creation, else capture time
    std::optional<std::int64_t> modified;
    std::optional<std::string> camera_text;  // the capture time the camera wrote
    std::string camera;                      // make and model, blank-joined
    std::string place_name;
    std::optional<std::string> content_hash;
    bool here = false;  // on this device
};
// Every device's photos, at most `limit`, in catalogue order.
base::Result<std::vector<GalleryPhoto>> gallery_photos(Connection& connection, std::int64_t limit);

// A photo of this device as the organizer plans it.
struct PlannedPhoto {
    std::string path;
    std::optional<std::int64_t> created;  // creation, else capture time
    std::optional<std::int64_t> modified;
    std::optional<std::string> content_hash;
    std::optional<std::string> camera_text;
};
// This device's photos in path order.
base::Result<std::vector<PlannedPhoto>> photos_to_organize(Connection& connection);

// Whether this device holds a photo whose path starts with `prefix`.
base::Result<bool> holds_photo_under(Connection& connection, std::string_view prefix);
base::Result<std::int64_t> photos_here(Connection& connection);
// The least and greatest camera capture text of this device's photos dated
// after 1970.
struct DatedSpan {
    std::optional<std::string> least, most;
};
base::Result<DatedSpan> dated_photo_span(Connection& connection);
struct DatedPhoto {
    std::string id, path, name, camera_text;
};
base::Result<std::optional<DatedPhoto>> oldest_dated_photo(Connection& connection);
// Distinct place names of every device's files.
base::Result<std::int64_t> place_count(Connection& connection);
// The paths of every device's photos, at most `limit`; a failure mid-way
// keeps the rows read before it.
base::Result<void> each_photo_path(Connection& connection, std::int64_t limit,
                                   const std::function<void(std::string_view path)>& each);

// ---- one file of this device ----

// Whether this device holds an audio file at `path`.
base::Result<bool> is_song_here(Connection& connection, std::string_view path);
// The stored text (full_text) of this device's file at `path`; none without
// a row or a text.
base::Result<std::optional<std::string>> stored_text_here(Connection& connection, std::string_view path);
// The preview of that text, else the whole text.
base::Result<std::optional<std::string>> preview_here(Connection& connection, std::string_view path);

// ---- counts ----

base::Result<std::int64_t> files_here(Connection& connection);
// The latest index time of any device's file; 0 for an empty catalogue.
base::Result<std::int64_t> latest_indexed_at(Connection& connection);
// What the devices chat tells of one device's files.
struct DeviceFacts {
    std::int64_t photos = 0, places = 0, documents = 0, receipts = 0, ids = 0;
};
base::Result<DeviceFacts> device_facts(Connection& connection, std::string_view device);
// Distinct place names of the device's files.
base::Result<std::int64_t> device_places(Connection& connection, std::string_view device);
// How far the device's file at `path` was read, and whether its reading
// found secrets in it; nothing when the device has no such file.
struct ReadState {
    std::string index_status;
    bool holds_secrets = false;
};
base::Result<std::optional<ReadState>> read_state(Connection& connection, std::string_view path,
                                                  std::string_view device);

// ---- walks ----

// Each path of the device's files (every device's when none).
base::Result<void> each_path(Connection& connection, const std::optional<std::string>& device,
                             const std::function<void(std::string_view path)>& each);
// A file of this device with what the drives view counts.
struct DriveFile {
    std::string_view path, file_type, name;
    std::int64_t indexed_at = 0;
    bool receipt = false, id_card = false;
};
// Each file of this device that has a path, valid for the call only.
base::Result<void> each_file_here(Connection& connection, const std::function<void(const DriveFile&)>& each);

// ---- tags ----

// This device's files carrying the tag named `tag`.
base::Result<std::int64_t> tagged_here(Connection& connection, std::string_view tag);
// Names of this device's files carrying `tag`, the first indexed first.
base::Result<std::vector<std::string>> tagged_names_here(Connection& connection, std::string_view tag,
                                                         std::int64_t limit);

// ---- what arrived ----

// Files of fixed types (bound, never written into the statement), or files
// given one tag.
struct FileGroup {
    std::span<const std::string_view> types;  // empty for a tag group
    std::string_view tag;
};
// A file and the time it arrived, in Unix seconds.
struct TimedFile {
    std::string path, name;
    std::int64_t at_s = 0;
    bool operator==(const TimedFile&) const = default;
};
// This device's files of the group that arrived after `since_s`: by index
// time for types, by tagging time for a tag.
base::Result<std::int64_t> arrived_count(Connection& connection, const FileGroup& group, std::int64_t since_s);
// The newest `limit` of them, the newest first.
base::Result<std::vector<TimedFile>> arrived_files(Connection& connection, const FileGroup& group, std::int64_t since_s,
                                                   std::int64_t limit);

// ---- a day's files ----

// Unix seconds [start_s, end_s) and at most `limit` rows, the newest first.
struct Window {
    std::int64_t start_s = 0, end_s = 0, limit = 0;
};
// This device's documents changed in the window at least a minute after
// they were made: worked on, not merely written.
base::Result<std::vector<TimedFile>> documents_worked_on(Connection& connection, const Window& window);
// The latest of them changed since `since_s`.
base::Result<std::optional<TimedFile>> document_worked_on_since(Connection& connection, std::int64_t since_s);
// This device's recordings made or changed in the window whose text holds
// more than blanks.
struct HeardFile {
    std::string path, name;
    std::int64_t at_s = 0;
    std::string text;
};
base::Result<std::vector<HeardFile>> recordings_heard(Connection& connection, const Window& window);
// A file of this device that arrived, with its id.
struct ArrivedFile {
    std::string path, name;
    std::int64_t at_s = 0;
    std::string id;
};
// Mail indexed in the window.
base::Result<std::vector<ArrivedFile>> mail_indexed(Connection& connection, const Window& window);
// Documents made in the window.
base::Result<std::vector<ArrivedFile>> documents_made(Connection& connection, const Window& window);
// Pictures made in the window without a capture time (the shape of a
// scanned or saved paper).
base::Result<std::vector<ArrivedFile>> undated_pictures_made(Connection& connection, const Window& window);
// This device's photos captured in the window, by hour of capture.
struct PhotoHour {
    std::int64_t latest_s = 0;
    std::int64_t copies = 0;  // distinct contents
    std::optional<std::string> path;
    std::int64_t hour = 0;  // capture time / 3600
};
base::Result<std::vector<PhotoHour>> photo_hours(Connection& connection, const Window& window);
// The ids of this device's photos captured in `hour` and in [start_s,
// end_s), in catalogue order.
base::Result<std::vector<std::string>> photos_of_hour(Connection& connection, std::int64_t hour, std::int64_t start_s,
                                                      std::int64_t end_s);

}  // namespace korvex::db::file_queries
