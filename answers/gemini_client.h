#pragma once
// The answer generator: one prompt, one request, the answer in pieces.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "answers/language_model_client.h"
#include "common/key_hider.h"

namespace vorrelin {

// A single-use lazy sequence of answer pieces: nothing happens until the first
// next(); next() returns std::nullopt after the last piece.
class AnswerStream {
public:
    // Pieces of at most this many code points; an error piece may be longer.
    static constexpr std::size_t chunk_size = 50;

    // Move-only: a copy would ask the service a second time.
    AnswerStream(AnswerStream&&) noexcept = default;
    AnswerStream& operator=(AnswerStream&&) noexcept = default;
    AnswerStream(const AnswerStream&) = delete;
    AnswerStream& operator=(const AnswerStream&) = delete;
    ~AnswerStream() = default;

    // The first call builds the prompt, makes the request and waits for the whole
    // reply. Never throws: a failure comes back as one "Error: ..." piece.
    std::optional<std::string> next();

private:
    friend class GeminiClient;
    AnswerStream(std::shared_ptr<LanguageModelClient> client, std::shared_ptr<const KeyHider> hide_keys,
                 std::string text, std::string additional_context);

    void fetch() noexcept;

    // Shared, so that a stream outliving its generator still has its client.
    std::shared_ptr<LanguageModelClient> client_;
    std::shared_ptr<const KeyHider> hide_keys_;
    std::string text_;
    std::string additional_context_;
    bool fetched_ = false;
    std::vector<std::string> pieces_;
    std::size_t next_piece_ = 0;
};

class GeminiClient {
public:
    // Throws when the client refuses the key. The answers and error pieces
    // show neither `api_key` nor any key `hide_keys` knows: a service may send
    // a key back in its reply.
    GeminiClient(const std::string& api_key, const LanguageModelClientFactory& make_client,
                 const KeyHider& hide_keys = {});

    // Returns at once; never throws.
    AnswerStream generate_response_stream(std::string text, std::string additional_context = "") const;

private:
    std::shared_ptr<LanguageModelClient> client_;
    std::shared_ptr<const KeyHider> hide_keys_;
};

}  // namespace vorrelin
