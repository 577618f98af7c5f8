// Device discovery: fills the device tables once at start-up, picks the two
// sources the recording thread reads, and refreshes the device drop-downs.

#include <memory>
#include <string>
#include <vector>

#include "audio/audio_library_access.h"
#include "audio/platform/com.h"
#include "window/vorrelin_gui.h"

namespace vorrelin {
namespace {

constexpr const char* no_microphone = "No microphone detected";
constexpr const char* no_speaker = "No speaker detected";

// The table is filled before it is returned as const, so readers never see half of it. One device
// whose name() throws abandons the whole table, and the caller keeps the empty one it stored
// earlier.
template <typename Table, typename Devices>
std::shared_ptr<const Table> table_of(const Devices& devices) {
    auto table = std::make_shared<Table>();
    for (const auto& device : devices) table->put(device->name(), device);
    return table;
}

// An empty table still yields one entry, so the drop-down shows the reason instead of a blank
// list.
template <typename Table>
tk::List names_or(const Table& table, const char* when_empty) {
    if (table.empty()) return tk::List{when_empty};
    std::vector<tk::Word> names;
    for (const auto& entry : table) names.emplace_back(entry.first);
    return tk::List(std::move(names));
}

}  // namespace

// Failures are caught at three levels. Each lookup has its own catch, so losing one leaves the
// others; the middle level forgets every device; the outer one also resets the two labels. Widgets
// are not touched here: their changes are queued as closures.
void VorrelinGUI::_init_audio_devices() {
    const platform::ComScope com;  // undone at the end only when it succeeded
    // Stores empty tables, not null ones, because update_audio_dropdowns dereferences them without
    // a check.
    const auto forget_devices = [this] {
        mic.store(nullptr);
        speaker.store(nullptr);
        loopback.store(nullptr);
        available_mics.store(std::make_shared<const CaptureTable>());
        available_speakers.store(std::make_shared<const RenderTable>());
    };
    try {
        try {
            // Empty tables go in first, so a lookup that throws leaves something valid to read.
            available_mics.store(std::make_shared<const CaptureTable>());
            available_speakers.store(std::make_shared<const RenderTable>());
            try {
                available_mics.store(
                    table_of<CaptureTable>(audio_library_of(services).all_microphones(true)));
            } catch (...) {
                // Stays empty.
            }
            try {
                available_speakers.store(table_of<RenderTable>(audio_library_of(services).all_speakers()));
            } catch (...) {
                // Stays empty.
            }

            mic.store(nullptr);
            speaker.store(nullptr);
            try {
                mic.store(audio_library_of(services).default_microphone());
            } catch (...) {
            }
            try {
                speaker.store(audio_library_of(services).default_speaker());
            } catch (...) {
            }
            // When the default lookup fails but devices were listed, the first entry of the table
            // stands in. The loaded pointer keeps that table alive while it is read.
            if (!mic.load()) {
                const auto mics = available_mics.load();
                if (!mics->empty()) mic.store(mics->entries().front().second);
            }
            if (!speaker.load()) {
                const auto speakers = available_speakers.load();
                if (!speakers->empty()) speaker.store(speakers->entries().front().second);
            }

            // The closure reads the tables when it runs, not their contents at this moment.
            gui_update_queue.try_put([this] { update_audio_dropdowns(); });

            // Has to follow the choice of speaker, since the loopback source is looked up by that
            // speaker's name.
            loopback.store(nullptr);
            if (const auto chosen_speaker = speaker.load()) {
                try {
                    loopback.store(audio_library_of(services).get_microphone(chosen_speaker->name(), true));
                } catch (...) {
                }
            }
            // Without a loopback source both sessions hear the candidate.
            if (!loopback.load()) loopback.store(mic.load());
        } catch (...) {
            // Reached by failures outside the narrow catches, such as running out of memory while
            // making a table. The code below then finds no devices and shows the two "No ...
            // detected" texts.
            forget_devices();
        }

        // The names are read here and moved into the closure as strings, so the queued step does
        // not call the audio library. If name() throws, the outer catch forgets the devices.
        const auto chosen_mic = mic.load();
        const auto chosen_speaker = speaker.load();
        std::string mic_text = chosen_mic ? chosen_mic->name() : no_microphone;
        std::string speaker_text = chosen_speaker ? chosen_speaker->name() : no_speaker;
        gui_update_queue.try_put(
            [this, mic_text = std::move(mic_text), speaker_text = std::move(speaker_text)] {
                selected_mic.set(mic_text);
                selected_speaker.set(speaker_text);
            });
    } catch (...) {
        // Forgetting and queueing allocate and may fail again; this last catch keeps that from
        // leaving the method.
        try {
            forget_devices();
            gui_update_queue.try_put([this] {
                selected_mic.set(no_microphone);
                selected_speaker.set(no_speaker);
            });
        } catch (...) {
        }
    }
}

void VorrelinGUI::update_audio_dropdowns() {
    try {
        // One snapshot of each table serves both the lists and the counts, so they agree even if a
        // table is replaced meanwhile.
        const auto mics = available_mics.load();
        const auto speakers = available_speakers.load();
        // Configuring a widget that was never created or is already destroyed would be a Tk error.
        // An empty path is ruled out first, then Tk is asked and answers "1" for a live widget.
        const auto exists = [this](const std::string& widget) {
            return !widget.empty() && root("winfo", "exists", widget) == "1";
        };
        if (exists(mic_dropdown)) root(mic_dropdown, "configure", "-values", names_or(*mics, no_microphone));
        if (exists(speaker_dropdown)) {
            root(speaker_dropdown, "configure", "-values", names_or(*speakers, no_speaker));
        }
        // The first number includes loopback sources, because the table was filled with them as
        // well.
        _set_status("Status: Detected " + std::to_string(mics->size()) + " microphones and " +
                    std::to_string(speakers->size()) + " speakers");
    } catch (...) {
        // What was done stays.
    }
}

}  // namespace vorrelin
