#pragma once
// The small text functions of the chat export: days and times at the
// person's UTC offset, offset and size words, a message's one-line summary,
// HTML and Markdown escaping, the Markdown quote of a text, and the ending a
// stored picture or file gets. Pure functions: no clock, no locale, English
// words only. A "character" is a Unicode scalar value; malformed UTF-8 reads
// as U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>

namespace morva::export_::texts {

struct DayAndTime {
    std::string day;   // "YYYY-MM-DD", the year at least four digits
    std::string time;  // "HH:MM"
};

// The instant `ms` shifted by `offset_minutes`, seconds dropped towards minus
// infinity, in the proleptic Gregorian calendar. Times so far out that the
// shift would overflow are held at the int64 limits rather than wrapped.
DayAndTime day_and_time(std::int64_t ms, std::int32_t offset_minutes);

// "UTC", "UTC+8", "UTC-5:30", "UTC+5:45".
std::string offset_words(std::int32_t minutes);

// "1023 bytes", "2 KB" (1024-based, rounded up), "1.5 MB", "1.0 GB".
std::string size_words(std::uint64_t bytes);

// The first line that is not blank, trimmed; longer than 80 characters it
// becomes its first 79, trailing white space removed, and "…".
std::string first_line(std::string_view text);

// & < > " ' as entities; everything else copied.
std::string html(std::string_view text);

// One Markdown line: control characters dropped (tab kept), \ < [ & escaped.
std::string md_line(std::string_view text);

// A name for Markdown: control characters dropped (tab too), * _ [ ] ` \ < &
// escaped.
std::string md_name(std::string_view text);

// Each line of the text as "> " + md_line, joined by line feeds; CR LF and a
// lone CR break lines too, and a final line feed starts no further line.
std::string quoted(std::string_view text);

// The ending (without its dot) a medium is stored under: by its exact MIME
// type first, else by its name's extension, where anything a browser would
// run or render (pages, scripts, SVG, XML) becomes "txt" and anything that is
// not 1 to 8 ASCII letters or digits "bin".
std::string ending(std::string_view mime, std::string_view name);

}  // namespace morva::export_::texts
