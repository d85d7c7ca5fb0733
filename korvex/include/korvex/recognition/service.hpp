#pragma once
// The text recognition stage: reads the text of pictures, of PDF pages that
// have none and of scans inside archives, and stores it with its lines, their
// mean confidence and the engine that read them. Each pass takes the file
// store's recognition queue smallest first; passes come at start, on a timer
// and on request (requests queued during a pass fold into one). Before a pass
// and every two minutes during one, photos waiting for labels are labelled.
// A file that fails leaves the queue until it changes.
//
// Recognition keeps every reader busy: several files, and a document's
// pages, are read at once, as many as there are readers; each reader's
// engines get their share of the cores. A stop asks no further page, and a
// file cut short stores nothing, so the next pass reads it whole.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "korvex/extractor/reader_memory.hpp"
#include "korvex/ocr/engine.hpp"
#include "korvex/stage.hpp"

namespace korvex::recognition {

struct RunPass {
    bool force = false;
};
inline std::optional<bool> pass_request_force(const RunPass& request) { return request.force; }

using OcrCmd = std::variant<RunPass>;

using OcrEvent = stage::Event;

// The engine as it was when the service started: what read, and whether
// anything can.
struct Backend {
    std::string label;
    bool available = false;
};

class OcrHandle : public stage::Handle<OcrCmd> {
public:
    OcrHandle(base::Sender<OcrCmd> commands, base::BroadcastSender<stage::Event> events, std::jthread service,
              std::shared_ptr<const stage::Health> health = std::make_shared<stage::Health>(), Backend backend = {})
        : Handle("ocr", std::move(commands), std::move(events), std::move(service), std::move(health)),
          backend_(std::move(backend)) {}
    base::Result<void> run_pass(bool force) { return send(RunPass{force}); }
    const Backend& backend() const { return backend_; }

private:
    Backend backend_;
};

struct OcrOptions {
    std::optional<std::filesystem::path> db_path{};     // none: the engine's own database
    std::optional<std::filesystem::path> models_dir{};  // none: KORVEX_OCR_MODELS_DIR, else the shipped models
    std::filesystem::path reader_program{};             // korvex-reader, which decodes and renders
    std::uint64_t pass_limit = 256;                     // at least 1
    std::uint32_t interval_secs = 300;                  // at least 1
    std::optional<std::size_t> readers{};               // none: recognition_plan()'s
    const base::Clock* clock = &base::system_clock();
    ocr::engine::FindHelper find_helper = ocr::macos_vision_binary_path;
};

// How many readers recognise at once, and each one's address-space limit:
// one a core, as many as recognition's share of the memory holds.
extractor::reader_memory::ReaderPlan recognition_plan(std::size_t cores,
                                                      const extractor::reader_memory::MachineMemory& memory);

// Looks for the engines (the models are loaded by the readers that use
// them), starts the service on a thread of its own and returns at once; the
// handle knows the engines' label and whether any is there.
OcrHandle start_ocr_configured(OcrOptions options);

}  // namespace korvex::recognition
