#pragma once
// The window's audio library, or a failure when the window was given none:
// every request then fails as one to a computer without audio would.

#include <stdexcept>

#include "audio/audio_device.h"
#include "window/vorrelin_gui.h"

namespace vorrelin {

inline AudioLibrary& audio_library_of(const Services& services) {
    if (!services.audio_library) throw std::runtime_error("no audio library");
    return *services.audio_library;
}

}  // namespace vorrelin
