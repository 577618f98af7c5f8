#pragma once
// One live transcription session: streams one audio source to the speech
// service and hands every usable result back as a role-tagged transcript line.
//
// Always owned by a std::shared_ptr (std::make_shared): its pool tasks and the
// client's receiving thread keep the session alive while they run.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/concurrent_queue.h"
#include "common/thread_pool.h"
#include "transcription/speech_client.h"

namespace vorrelin {

class DeepgramManager : public std::enable_shared_from_this<DeepgramManager> {
public:
    using Callback = std::function<void(const std::string& line)>;

    // Builds the client from the key; throws whatever the factory throws.
    DeepgramManager(std::string api_key, Callback gui_callback, std::string speaker_role,
                    const SpeechClientFactory& make_client);
    ~DeepgramManager();
    DeepgramManager(const DeepgramManager&) = delete;
    DeepgramManager& operator=(const DeepgramManager&) = delete;

    void start();
    void stop();

    void on_message(LiveConnection& connection, const LiveResult& result);
    void process_transcript(const std::vector<TranscriptAlternative>& alternatives);
    void stream_audio();

    // Audio chunks waiting to be sent; producers use try_put (never waits).
    ConcurrentQueue<std::string> audio_queue{AUDIO_QUEUE_MAXSIZE};

    const std::string& speaker_role() const { return speaker_role_; }

private:
    std::shared_ptr<SpeechClient> client_;
    std::shared_ptr<LiveConnection> connection_;
    Callback gui_callback_;
    std::atomic<bool> is_running_{false};
    std::string speaker_role_;
    std::unique_ptr<ThreadPool> executor_;
    std::mutex lock_;
};

// "[" + role + "]: " + text.
std::string transcript_line(const std::string& speaker_role, std::string_view text);

}  // namespace vorrelin
