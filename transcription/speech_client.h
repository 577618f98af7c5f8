#pragma once
// The operations of the speech service client that a transcription session
// uses. The WebSocket implementation lives in deepgram_client.cpp; tests put
// fakes in its place.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace vorrelin {

// The session options, sent as the query of the opening request.
struct LiveOptions {
    bool smart_format = true;
    std::string model = "nova-3";
    std::string language = "en-US";
    std::string encoding = "linear16";
    int sample_rate = SAMPLING_RATE;
    int channels = 1;
    bool diarize = false;
    bool vad_events = true;
};

struct TranscriptAlternative {
    std::string transcript;  // "" when missing
    double confidence = 0;   // 0 when missing
};

// One "Results" message as the session reads it.
struct LiveResult {
    std::vector<TranscriptAlternative> alternatives;  // empty when missing
};

enum class LiveTranscriptionEvents { Transcript };

class LiveConnection {
public:
    using TranscriptHandler = std::function<void(LiveConnection&, const LiveResult&)>;

    virtual ~LiveConnection() = default;

    // Registers the handler of "Results" messages; called before start().
    virtual void on(LiveTranscriptionEvents event, TranscriptHandler handler) = 0;
    // Opens the connection; false when it could not be opened (never throws for that).
    virtual bool start(const LiveOptions& options) = 0;
    // One binary message; false and nothing sent unless the connection is open.
    virtual bool send(std::string_view bytes) = 0;
    // Close-stream message, half a second, closing handshake; at once when never opened.
    virtual void finish() = 0;
};

class SpeechClient {
public:
    virtual ~SpeechClient() = default;
    // listen.websocket.v("1"): a new connection object, not yet open.
    virtual std::shared_ptr<LiveConnection> live_connection(std::string_view version) = 0;
};

// Builds the client bound to a key (DeepgramClient(api_key)); no network traffic.
using SpeechClientFactory = std::function<std::shared_ptr<SpeechClient>(const std::string& api_key)>;

// The real client for the service at `address`, trusting the system CA store
// (or SSL_CERT_FILE).
SpeechClientFactory deepgram_client_factory(ServiceAddress address);

}  // namespace vorrelin
