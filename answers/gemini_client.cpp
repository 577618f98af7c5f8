/*
 * Turns one transcript into an answer that is fetched on demand and handed out in pieces. The
 * generator creates the client once and gives each stream shared ownership of it and of the key
 * hider. A stream's first next() fills a vector of pieces, and later calls walk through it by
 * index. A failure becomes a piece too, so it reaches the reader by the same path as an answer.
 */
#include "answers/gemini_client.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "answers/answer_prompt.h"
#include "common/settings.h"
#include "common/unicode_text.h"

namespace vorrelin {

AnswerStream::AnswerStream(std::shared_ptr<LanguageModelClient> client,
                           std::shared_ptr<const KeyHider> hide_keys, std::string text,
                           std::string additional_context)
    : client_(std::move(client)),
      hide_keys_(std::move(hide_keys)),
      text_(std::move(text)),
      additional_context_(std::move(additional_context)) {}

std::optional<std::string> AnswerStream::next() {
    if (!fetched_) {
        // Set before the fetch, so a request that failed is not sent again by the next call.
        fetched_ = true;
        fetch();
    }
    if (next_piece_ >= pieces_.size()) return std::nullopt;
    // The piece is moved out and the index advanced, so each piece can be handed out once.
    return std::move(pieces_[next_piece_++]);
}

void AnswerStream::fetch() noexcept {
    try {
        try {
            const std::string prompt = build_answer_prompt(text_, additional_context_);
            const std::optional<std::string> answer = client_->generate_content(gemini_model, prompt);
            if (!answer)
                throw std::runtime_error("the reply of the language-model service holds no answer text");
            // Hidden before the cut, so that no key is split across two pieces.
            pieces_ = split_by_code_points((*hide_keys_)(*answer), chunk_size);
        } catch (const std::exception& failure) {
            // Failure text goes through the hider as well, because an error message can quote the
            // service's reply.
            pieces_.assign(1, (*hide_keys_)(std::string("Error: ") + failure.what()));
        } catch (...) {
            pieces_.assign(1, "Error: unknown failure");
        }
    } catch (...) {
        // Not even the error piece could be made (out of memory): end the answer.
        pieces_.clear();
    }
}

GeminiClient::GeminiClient(const std::string& api_key, const LanguageModelClientFactory& make_client,
                           const KeyHider& hide_keys)
    : client_(make_client(api_key)), hide_keys_(std::make_shared<const KeyHider>(hide_keys.with(api_key))) {
    if (!client_) throw std::invalid_argument("the language-model client could not be created");
}

AnswerStream GeminiClient::generate_response_stream(std::string text, std::string additional_context) const {
    return AnswerStream(client_, hide_keys_, std::move(text), std::move(additional_context));
}

}  // namespace vorrelin
