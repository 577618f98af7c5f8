#pragma once
// The audio library the recording code talks to: capture and render devices,
// their defaults, loopback sources and recorders. One implementation per
// platform (pulse_audio_library.cpp here); tests use a scripted fake.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorrelin {

// What record() throws once its device has gone away (unplugged, unloaded):
// that recorder will never deliver again, unlike after a passing failure.
class DeviceLost : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An open recorder; closing happens when it is destroyed.
class Recorder {
public:
    virtual ~Recorder() = default;
    // Blocks until `numframes` frames are captured; returns numframes * channels
    // float samples, silence included at the pace of real time. Throws when
    // the device fails, DeviceLost when it has disappeared.
    virtual std::vector<float> record(int numframes) = 0;
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    // The display name; may throw.
    virtual std::string name() const = 0;
};

// A microphone, or the loopback source of a render device.
class CaptureDevice : public AudioDevice {
public:
    // Opens a recorder at `samplerate` Hz with `channels` channels of float
    // samples, whatever the device's own format. Throws when it cannot be opened.
    virtual std::unique_ptr<Recorder> recorder(int samplerate, int channels) = 0;
};

// A speaker: only listed and used to find its loopback source by name.
class RenderDevice : public AudioDevice {};

class AudioLibrary {
public:
    virtual ~AudioLibrary() = default;
    // Loopback sources of every render device first, then the microphones. May throw.
    virtual std::vector<std::shared_ptr<CaptureDevice>> all_microphones(bool include_loopback) = 0;
    virtual std::vector<std::shared_ptr<RenderDevice>> all_speakers() = 0;
    // Throw when there is none.
    virtual std::shared_ptr<CaptureDevice> default_microphone() = 0;
    virtual std::shared_ptr<RenderDevice> default_speaker() = 0;
    // The capture device matched to a name; throws when nothing matches.
    virtual std::shared_ptr<CaptureDevice> get_microphone(const std::string& name, bool include_loopback) = 0;
};

}  // namespace vorrelin
