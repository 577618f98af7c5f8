#include "transcription/deepgram_manager.h"

#include <chrono>
#include <stdexcept>

#include "common/unicode_text.h"

namespace vorrelin {

// Ownership: the owner holds the session through a shared_ptr. Every pool task
// holds one too (shared_from_this), so a queued result task keeps the session
// alive after the owner let go; the connection only holds a weak_ptr, so the
// session and its connection form no cycle, and a result arriving after the
// session is gone is dropped. Whoever lets go of the last reference destroys
// the session on its own thread: a pool worker (the pool lets that worker end
// by itself) or the client's receiving thread (the connection then lets that
// thread end by itself). If the process ends with quick_exit while result
// tasks are still queued, nothing is destroyed and nothing waits for them.

namespace {

constexpr auto queue_wait = std::chrono::milliseconds(100);

std::string pool_name(const std::string& role) {
    return "dg_" + role;
}

}  // namespace

DeepgramManager::DeepgramManager(std::string api_key, Callback gui_callback, std::string speaker_role,
                                 const SpeechClientFactory& make_client)
    : client_(make_client(api_key)),
      gui_callback_(std::move(gui_callback)),
      speaker_role_(std::move(speaker_role)),
      executor_(std::make_unique<ThreadPool>(2, pool_name(speaker_role_))) {
    if (!client_) throw std::invalid_argument("the speech client could not be built");
}

// Members go in reverse order: the pool (idle by now, since every task holds
// the session) before the connection and the client.
DeepgramManager::~DeepgramManager() = default;

void DeepgramManager::start() {
    try {
        connection_ = client_->live_connection("1");
        if (!connection_) throw std::runtime_error("no live connection");
        connection_->on(LiveTranscriptionEvents::Transcript,
                        [weak = weak_from_this()](LiveConnection& connection, const LiveResult& result) {
                            if (const auto self = weak.lock()) self->on_message(connection, result);
                        });
        const LiveOptions options;
        connection_->start(options);  // false only means every send will be refused
        is_running_ = true;
        executor_->submit([self = shared_from_this()] { self->stream_audio(); });
    } catch (...) {
        // A session that cannot start just produces no lines.
    }
}

void DeepgramManager::on_message(LiveConnection& /*connection*/, const LiveResult& result) {
    try {
        if (result.alternatives.empty()) return;
        executor_->submit([self = shared_from_this(), alternatives = result.alternatives] {
            self->process_transcript(alternatives);
        });
    } catch (...) {
        // For instance a pool that was shut down: this result is dropped.
    }
}

void DeepgramManager::process_transcript(const std::vector<TranscriptAlternative>& alternatives) {
    try {
        if (alternatives.empty()) return;
        // Only a strictly greater confidence replaces the choice: the first of equals wins.
        const TranscriptAlternative* best = &alternatives.front();
        for (const auto& alternative : alternatives) {
            if (alternative.confidence > best->confidence) best = &alternative;
        }
        const std::string_view text = trim_unicode_white_space(best->transcript);
        if (text.empty()) return;
        std::lock_guard guard(lock_);
        gui_callback_(transcript_line(speaker_role_, text));
    } catch (...) {
        // Loses this one result only; the guard has released the lock.
    }
}

void DeepgramManager::stream_audio() {
    try {
        while (is_running_) {
            std::optional<std::string> chunk = audio_queue.get_for(queue_wait);
            if (!chunk) continue;
            if (connection_ && !chunk->empty()) connection_->send(*chunk);
        }
    } catch (...) {
        // The session sends no more audio; is_running stays as it is.
    }
}

void DeepgramManager::stop() {
    is_running_ = false;
    if (connection_) {
        try {
            connection_->finish();
        } catch (...) {
            // The pool is shut down all the same.
        }
    }
    executor_->shutdown();
}

std::string transcript_line(const std::string& speaker_role, std::string_view text) {
    std::string line;
    line.reserve(speaker_role.size() + text.size() + 4);
    line += '[';
    line += speaker_role;
    line += "]: ";
    line += text;
    return line;
}

}  // namespace vorrelin
