// Device discovery: fills the device tables once at start-up, picks the two
// sources the recording thread reads, and refreshes the device drop-downs.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/platform/com.h"
#include "window/audio_library_access.h"
#include "window/vorrelin_gui.h"

namespace vorrelin {
namespace {

constexpr const char* no_microphone = "No microphone detected";
constexpr const char* no_speaker = "No speaker detected";

template <typename Table, typename Devices>
std::shared_ptr<const Table> table_of(const Devices& devices) {
    auto table = std::make_shared<Table>();
    for (const auto& device : devices) table->put(device->name(), device);
    return table;
}

template <typename Table>
tk::List names_or(const Table& table, const char* when_empty) {
    if (table.empty()) return tk::List{when_empty};
    std::vector<tk::Word> names;
    for (const auto& entry : table) names.emplace_back(entry.first);
    return tk::List(std::move(names));
}

}  // namespace

void VorrelinGUI::_init_audio_devices() {
    const platform::ComScope com;  // undone at the end only when it succeeded

    // The choice is made here and published whole at the end, under the
    // choice lock: an Apply running meanwhile never sees half of it.
    std::shared_ptr<const CaptureTable> mics = std::make_shared<const CaptureTable>();
    std::shared_ptr<const RenderTable> speakers = std::make_shared<const RenderTable>();
    std::shared_ptr<CaptureDevice> chosen_mic;
    std::shared_ptr<RenderDevice> chosen_speaker;
    std::shared_ptr<CaptureDevice> chosen_loopback;
    std::string mic_text = no_microphone;
    std::string speaker_text = no_speaker;
    const auto forget_devices = [&] {
        mics = std::make_shared<const CaptureTable>();
        speakers = std::make_shared<const RenderTable>();
        chosen_mic.reset();
        chosen_speaker.reset();
        chosen_loopback.reset();
        mic_text = no_microphone;
        speaker_text = no_speaker;
    };
    try {
        try {
            try {
                mics = table_of<CaptureTable>(audio_library_of(services).all_microphones(true));
            } catch (...) {
                // Stays empty.
            }
            try {
                speakers = table_of<RenderTable>(audio_library_of(services).all_speakers());
            } catch (...) {
                // Stays empty.
            }
            try {
                chosen_mic = audio_library_of(services).default_microphone();
            } catch (...) {
            }
            try {
                chosen_speaker = audio_library_of(services).default_speaker();
            } catch (...) {
            }
            if (!chosen_mic && !mics->empty()) chosen_mic = mics->entries().front().second;
            if (!chosen_speaker && !speakers->empty()) chosen_speaker = speakers->entries().front().second;
            if (chosen_speaker) {
                try {
                    chosen_loopback = audio_library_of(services).get_microphone(chosen_speaker->name(), true);
                } catch (...) {
                }
            }
            // Without a loopback source both sessions hear the candidate.
            if (!chosen_loopback) chosen_loopback = chosen_mic;
        } catch (...) {
            forget_devices();
        }
        mic_text = chosen_mic ? chosen_mic->name() : no_microphone;
        speaker_text = chosen_speaker ? chosen_speaker->name() : no_speaker;
    } catch (...) {
        forget_devices();
    }

    try {
        {
            std::lock_guard choice(device_choice_mutex);
            available_mics.store(std::move(mics));
            available_speakers.store(std::move(speakers));
            mic.store(std::move(chosen_mic));
            speaker.store(std::move(chosen_speaker));
            loopback.store(std::move(chosen_loopback));
        }
        // The refresh reads the tables when it runs; the choice item follows it.
        gui_update_queue.try_put([this] { update_audio_dropdowns(); });
        gui_update_queue.try_put(
            [this, mic_text = std::move(mic_text), speaker_text = std::move(speaker_text)] {
                selected_mic.set(mic_text);
                selected_speaker.set(speaker_text);
            });
    } catch (...) {
        // Nothing left to report.
    }
}

void VorrelinGUI::update_audio_dropdowns() {
    try {
        const auto mics = available_mics.load();
        const auto speakers = available_speakers.load();
        const auto exists = [this](const std::string& widget) {
            return !widget.empty() && root("winfo", "exists", widget) == "1";
        };
        if (exists(mic_dropdown)) root(mic_dropdown, "configure", "-values", names_or(*mics, no_microphone));
        if (exists(speaker_dropdown)) {
            root(speaker_dropdown, "configure", "-values", names_or(*speakers, no_speaker));
        }
        _set_status("Status: Detected " + std::to_string(mics->size()) + " microphones and " +
                    std::to_string(speakers->size()) + " speakers");
    } catch (...) {
        // What was done stays.
    }
}

}  // namespace vorrelin
