// Audio capture as far as the window needs it before the real device code
// lands: the start-up worker with its wait, and operations that do nothing.

#include "window/vorrelin_gui.h"

namespace vorrelin {

void VorrelinGUI::_initialize_audio_with_delay() {
    delayed_init_thread =
        std::make_unique<WindowThread>("delayed_init", [this](std::stop_token stop) { delayed_init(stop); });
}

void VorrelinGUI::delayed_init(std::stop_token stop) {
    if (!WindowThread::sleep_unless_stopped(stop, services.startup_delay)) return;
    _init_audio_devices();
    _initialize_apis();
    _start_processing();
}

void VorrelinGUI::_init_audio_devices() {}

void VorrelinGUI::update_audio_dropdowns() {}

void VorrelinGUI::_start_processing() {}

void VorrelinGUI::_record_and_mix() {}

void VorrelinGUI::apply_audio_settings() {}

}  // namespace vorrelin
