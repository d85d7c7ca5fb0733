#pragma once
// The places an organisation's policy says must never be read: local folders
// and network-share addresses, kept process-wide in memory. The walk skips
// what `holds` answers for, search drops it and the question gate holds it.
//
// The list is empty until someone sets it, so whoever starts the scanner and
// the extractor applies the stored policy first (`apply_entries` with the
// team file's never-read entries, then FileStore::forget_unread with `holds`),
// or the first walk of a launch would read what it must not.
//
// A place is matched in the form it was given and in its real form (symbolic
// links resolved), and so is the path asked about, so a link on either side
// cannot carry a path past the policy.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/places.hpp"

namespace korvex::scanner::never_read {

// The places as they were given.
std::vector<std::filesystem::path> places();
void set(std::vector<std::filesystem::path> places);

// Keeps the addresses that carry a scheme ("smb://srv/share"), normalised:
// trimmed, trailing slashes removed, lower-cased. Forgets which share each
// volume was mounted from.
void set_addresses(std::span<const std::string> addresses);
std::string normalised_address(std::string_view address);

// Sets both lists from a team file's never-read entries: absolute paths
// become places, texts with "://" addresses; mirror entries ("drive:...")
// and anything else are not places on this disk and are passed over.
void apply_entries(std::span<const std::string> entries);

// Whether one of the places is the path or a leading part of it, whole
// components compared.
bool within(const std::filesystem::path& path, std::span<const std::filesystem::path> places);

// No place and no address is held: holds answers false for every path.
bool nothing_held();

// Whether the path lies under a never-read place, or on a mounted network
// share whose address (or address extended by the path inside the share)
// equals or lies under a held address.
bool holds(const std::filesystem::path& path);
// As above, with the volumes and mounts of `volumes`.
bool holds(const std::filesystem::path& path, const places::Volumes& volumes);

// The normalised address equals a held one or lies below it ("/" after it).
bool address_held(std::string_view address, std::span<const std::string> held);

}  // namespace korvex::scanner::never_read
