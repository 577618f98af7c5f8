#pragma once
// A scripted audio library for the window's audio tests: devices whose names,
// recorder openings and reads fail on command, and counters of what was asked.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_device.h"

namespace vorrelin::testing {

// What one recorder opening does.
enum class Opening {
    fail,         // recorder() throws
    succeed,      // a recorder that delivers until closed
    lose_device,  // a recorder whose device goes away after a few reads
};

class FakeCaptureDevice : public CaptureDevice {
public:
    FakeCaptureDevice(std::string name, float level) : name_(std::move(name)), level_(level) {}

    std::string name() const override {
        if (while_naming) while_naming();
        if (fail_name || names_left.fetch_sub(1) == 0) throw std::runtime_error("the name cannot be read");
        return name_;
    }

    std::unique_ptr<Recorder> recorder(int samplerate, int channels) override;

    // Openings to come, in order; after them every opening does `then`.
    void plan(std::vector<Opening> openings, Opening then = Opening::succeed) {
        std::lock_guard lock(mutex_);
        plan_.assign(openings.begin(), openings.end());
        then_ = then;
    }

    std::vector<std::chrono::steady_clock::time_point> attempt_times() const {
        std::lock_guard lock(mutex_);
        return attempts_;
    }

    float level() const { return level_; }

    // Runs at every reading of the name; set before the window uses the device.
    std::function<void()> while_naming;
    std::atomic<bool> fail_name{false};
    // Readings of the name that succeed before every later one fails.
    mutable std::atomic<long> names_left{-1};
    std::atomic<bool> fail_reads{false};
    std::atomic<int> attempts{0};
    std::atomic<int> reads{0};
    std::atomic<int> open_recorders{0};

private:
    friend class FakeRecorder;
    std::string name_;
    float level_;
    mutable std::mutex mutex_;
    std::deque<Opening> plan_;
    Opening then_ = Opening::succeed;
    std::vector<std::chrono::steady_clock::time_point> attempts_;
};

// Delivers `level` in every sample at the pace of real time.
class FakeRecorder : public Recorder {
public:
    FakeRecorder(FakeCaptureDevice& device, int samplerate, int channels, int reads_before_loss)
        : device_(device),
          samplerate_(samplerate),
          channels_(channels),
          reads_left_(reads_before_loss),
          next_(std::chrono::steady_clock::now()) {
        ++device_.open_recorders;
    }
    ~FakeRecorder() override { --device_.open_recorders; }

    std::vector<float> record(int numframes) override {
        ++device_.reads;
        if (reads_left_ == 0) throw DeviceLost("the device went away");
        if (reads_left_ > 0) --reads_left_;
        if (device_.fail_reads) throw std::runtime_error("read failed");
        next_ += std::chrono::microseconds(static_cast<long long>(numframes) * 1'000'000 / samplerate_);
        std::this_thread::sleep_until(next_);
        return std::vector<float>(static_cast<std::size_t>(numframes * channels_), device_.level());
    }

private:
    FakeCaptureDevice& device_;
    int samplerate_;
    int channels_;
    int reads_left_;  // -1: never lost
    std::chrono::steady_clock::time_point next_;
};

inline std::unique_ptr<Recorder> FakeCaptureDevice::recorder(int samplerate, int channels) {
    Opening opening;
    {
        std::lock_guard lock(mutex_);
        attempts_.push_back(std::chrono::steady_clock::now());
        if (plan_.empty()) {
            opening = then_;
        } else {
            opening = plan_.front();
            plan_.pop_front();
        }
    }
    ++attempts;
    if (opening == Opening::fail) throw std::runtime_error("the device cannot be opened");
    return std::make_unique<FakeRecorder>(*this, samplerate, channels,
                                          opening == Opening::lose_device ? 5 : -1);
}

class FakeRenderDevice : public RenderDevice {
public:
    explicit FakeRenderDevice(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }

private:
    std::string name_;
};

// Set up before the window starts; afterwards only the atomics change.
class FakeAudioLibrary : public AudioLibrary {
public:
    // A speaker and its loopback source, which bears its name.
    std::shared_ptr<FakeRenderDevice> add_speaker(const std::string& name, float level = 0.0f) {
        speakers.push_back(std::make_shared<FakeRenderDevice>(name));
        loopbacks.push_back(std::make_shared<FakeCaptureDevice>(name, level));
        return speakers.back();
    }
    std::shared_ptr<FakeCaptureDevice> add_microphone(const std::string& name, float level = 0.5f) {
        microphones.push_back(std::make_shared<FakeCaptureDevice>(name, level));
        return microphones.back();
    }
    std::shared_ptr<FakeCaptureDevice> loopback_of(const std::string& name) const {
        for (const auto& device : loopbacks)
            if (device->name() == name) return device;
        return nullptr;
    }

    std::vector<std::shared_ptr<CaptureDevice>> all_microphones(bool include_loopback) override {
        note_listing();
        if (fail_listing_microphones) throw std::runtime_error("listing failed");
        std::vector<std::shared_ptr<CaptureDevice>> devices;
        if (include_loopback) devices.insert(devices.end(), loopbacks.begin(), loopbacks.end());
        devices.insert(devices.end(), microphones.begin(), microphones.end());
        return devices;
    }
    std::vector<std::shared_ptr<RenderDevice>> all_speakers() override {
        note_listing();
        if (fail_listing_speakers) throw std::runtime_error("listing failed");
        return {speakers.begin(), speakers.end()};
    }
    std::shared_ptr<CaptureDevice> default_microphone() override {
        ++default_microphone_requests;
        if (!default_mic) throw std::runtime_error("no default capture device");
        return default_mic;
    }
    std::shared_ptr<RenderDevice> default_speaker() override {
        const int request = ++default_speaker_requests;
        if (on_default_speaker) on_default_speaker(request);
        if (!default_spk) throw std::runtime_error("no default render device");
        return default_spk;
    }
    std::shared_ptr<CaptureDevice> get_microphone(const std::string& name, bool include_loopback) override {
        if (!unmatched_loopback && include_loopback) {
            for (const auto& device : loopbacks)
                if (device->name() == name) return device;
        }
        for (const auto& device : microphones)
            if (device->name() == name) return device;
        throw std::runtime_error("no capture device matches " + name);
    }

    void note_listing() {
        ++list_requests;
        std::chrono::steady_clock::time_point none{};
        first_listed_at.compare_exchange_strong(none, std::chrono::steady_clock::now());
    }

    std::vector<std::shared_ptr<FakeRenderDevice>> speakers;
    std::vector<std::shared_ptr<FakeCaptureDevice>> loopbacks;
    std::vector<std::shared_ptr<FakeCaptureDevice>> microphones;
    std::shared_ptr<CaptureDevice> default_mic;
    std::shared_ptr<RenderDevice> default_spk;
    bool fail_listing_microphones = false;
    bool fail_listing_speakers = false;
    bool unmatched_loopback = false;
    std::atomic<int> list_requests{0};
    // When the first list was asked for; the epoch while none was.
    std::atomic<std::chrono::steady_clock::time_point> first_listed_at{};
    std::atomic<int> default_microphone_requests{0};
    std::atomic<int> default_speaker_requests{0};
    // Runs inside default_speaker() with the request's number (from 1), on the
    // caller's thread: a slow request, for instance.
    std::function<void(int)> on_default_speaker;
};

}  // namespace vorrelin::testing
