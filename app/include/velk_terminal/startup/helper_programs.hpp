#pragma once
// Where the programs and folders shipped with this one are: beside this
// executable, else where the build tree puts them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk_terminal::startup {

std::optional<std::filesystem::path> executable_folder();
// Sets KORVEX_GLYPH_SCAN_BINARY when unset and found, and the model variables
// the engine reads.
void probe_native_runtimes();
// The embedding-model folders shipped beside this executable that exist.
std::vector<std::filesystem::path> shipped_model_dirs();
std::optional<std::filesystem::path> reader_program();
// Where the embedding models are downloaded from: VELK_MODEL_ENDPOINT, else the hub.
std::string model_endpoint();

}  // namespace velk_terminal::startup
