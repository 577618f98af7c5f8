// The audio queue's drop rule with chunks that can be told apart: once a
// session's queue holds 30 chunks, the newest chunk is dropped, never one
// that waits; the chunks that waited are the ones sent, in order. Seen at the
// queue itself and at its producer, the recording thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_device.h"
#include "audio/pcm_chunk.h"
#include "common/settings.h"
#include "tests/window/window_fakes.h"
#include "transcription/deepgram_manager.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection that keeps what it is sent.
class KeepingConnection : public LiveConnection {
public:
    void on(LiveTranscriptionEvents, TranscriptHandler) override {}
    bool start(const LiveOptions&) override { return true; }
    bool send(std::string_view bytes) override {
        {
            std::lock_guard lock(mutex_);
            sent_.emplace_back(bytes);
        }
        changed_.notify_all();
        return true;
    }
    void finish() override {}
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return sent_.size() >= count; });
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> sent_;
};

class OneConnectionClient : public SpeechClient {
public:
    explicit OneConnectionClient(std::shared_ptr<LiveConnection> connection)
        : connection_(std::move(connection)) {}
    std::shared_ptr<LiveConnection> live_connection(std::string_view) override { return connection_; }

private:
    std::shared_ptr<LiveConnection> connection_;
};

std::shared_ptr<DeepgramManager> session_on(std::shared_ptr<LiveConnection> connection) {
    auto client = std::make_shared<OneConnectionClient>(std::move(connection));
    return std::make_shared<DeepgramManager>(
        "key", [](const std::string&) {}, "Candidate",
        [client](const std::string&) -> std::shared_ptr<SpeechClient> { return client; });
}

// Chunks a session's queue holds: 0.96 s of sound.
constexpr int capacity = 30;

std::string numbered(int n) {
    return "chunk " + std::to_string(n);
}

TEST(AudioQueueDropTest, AFullQueueRefusesTheNewestAndSendsTheThirtyThatWaited) {
    auto connection = std::make_shared<KeepingConnection>();
    auto session = session_on(connection);
    // Not started yet: nothing takes from the queue.
    for (int n = 1; n <= capacity; ++n) ASSERT_TRUE(session->audio_queue.try_put(numbered(n))) << n;
    for (int n = capacity + 1; n <= capacity + 10; ++n)
        EXPECT_FALSE(session->audio_queue.try_put(numbered(n))) << n;
    session->start();
    ASSERT_TRUE(connection->wait_for(capacity));
    session->stop();
    std::vector<std::string> expected;
    for (int n = 1; n <= capacity; ++n) expected.push_back(numbered(n));
    EXPECT_EQ(connection->sent(), expected);
}

// Each block it records holds one value throughout: the block's number, in thousandths.
class NumberingDevice : public CaptureDevice {
public:
    std::string name() const override { return "Numbering"; }
    std::unique_ptr<Recorder> recorder(int, int channels) override {
        return std::make_unique<NumberingRecorder>(*this, channels);
    }
    static std::string chunk(int n) {
        return to_pcm16_chunk(std::vector<float>(CHUNK_SIZE, static_cast<float>(n) / 1000.0f));
    }
    std::atomic<int> blocks{0};

private:
    class NumberingRecorder : public Recorder {
    public:
        NumberingRecorder(NumberingDevice& device, int channels) : device_(device), channels_(channels) {}
        std::vector<float> record(int numframes) override {
            std::this_thread::sleep_for(1ms);  // faster than real time, never a busy loop
            const int n = ++device_.blocks;
            return std::vector<float>(static_cast<std::size_t>(numframes * channels_),
                                      static_cast<float>(n) / 1000.0f);
        }

    private:
        NumberingDevice& device_;
        int channels_;
    };
};

class RecordingDropTest : public GuiTest {};

TEST_F(RecordingDropTest, TheRecordingThreadDropsTheNewestChunkWhenTheQueueIsFull) {
    Services services;
    services.startup_delay = std::chrono::hours(1);
    make_gui(std::move(services));
    const auto microphone = std::make_shared<NumberingDevice>();
    const auto loopback = std::make_shared<NumberingDevice>();
    gui().mic.store(microphone);
    gui().loopback.store(loopback);
    // A session that is never started: nobody takes from its queue.
    const auto session = session_on(std::make_shared<KeepingConnection>());
    gui().mic_dg_manager.store(session);

    gui()._start_processing();
    const auto deadline = Clock::now() + 10s;
    while (microphone->blocks < 2 * capacity && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    gui().recording = false;
    {
        std::lock_guard lock(gui().recording_thread_mutex);
        ASSERT_TRUE(gui().recording_thread);
        ASSERT_TRUE(gui().recording_thread->wait_for(10s));
    }
    ASSERT_GE(microphone->blocks, 2 * capacity);

    std::vector<std::string> kept;
    while (auto chunk = session->audio_queue.try_get()) kept.push_back(std::move(*chunk));
    std::vector<std::string> oldest;
    for (int n = 1; n <= capacity; ++n) oldest.push_back(NumberingDevice::chunk(n));
    EXPECT_TRUE(kept == oldest) << "the queue does not hold the first 30 blocks of the microphone, in order";
}

}  // namespace
}  // namespace vorrelin::testing
