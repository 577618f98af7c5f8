// Feeds arbitrary text messages to the reader of the speech service's messages.
// The reader never throws; a crash, a hang or a sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transcription/live_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto message = vorrelin::parse_live_message(text);
    if (message.kind != vorrelin::LiveMessageKind::Results && !message.result.alternatives.empty()) {
        __builtin_trap();  // only a Results message carries alternatives
    }
    return 0;
}
