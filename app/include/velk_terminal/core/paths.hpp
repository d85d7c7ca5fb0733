#pragma once
// Where the application keeps everything for the person: one data folder,
// private to them, and the person's standard folders.

#include <filesystem>
#include <optional>

namespace velk_terminal::paths {

// $XDG_DATA_HOME (else ~/.local/share) + "Velk"; without either, a per-user
// folder under /tmp. Created private (0700) on every call, an
// existing one tightened; a failure is logged and the path returned anyway.
std::filesystem::path data_root();

std::filesystem::path opened_dir();
std::filesystem::path embedder_cache();
std::filesystem::path logs_dir();
std::filesystem::path mail_dir();

// Fixed on first use for the whole process.
std::filesystem::path velk_db();
std::filesystem::path vault_db();

// Empty when the platform does not report the folder; nothing is created.
std::optional<std::filesystem::path> home();
std::optional<std::filesystem::path> pictures_dir();
std::optional<std::filesystem::path> documents_dir();
std::optional<std::filesystem::path> downloads_dir();

// Renames the model cache of earlier releases to "model-cache" when only the
// old one exists; true when it moved.
bool adopt_models_folder(const std::filesystem::path& root);

}  // namespace velk_terminal::paths
