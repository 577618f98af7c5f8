#include "answers/gemini_client.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "answers/answer_prompt.h"
#include "common/settings.h"
#include "common/unicode_text.h"

namespace vorrelin {

AnswerStream::AnswerStream(std::shared_ptr<LanguageModelClient> client, std::string text,
                           std::string additional_context)
    : client_(std::move(client)),
      text_(std::move(text)),
      additional_context_(std::move(additional_context)) {}

std::optional<std::string> AnswerStream::next() {
    if (!fetched_) {
        fetched_ = true;
        fetch();
    }
    if (next_piece_ >= pieces_.size()) return std::nullopt;
    return std::move(pieces_[next_piece_++]);
}

void AnswerStream::fetch() noexcept {
    try {
        try {
            const std::string prompt = build_answer_prompt(text_, additional_context_);
            const std::optional<std::string> answer = client_->generate_content(gemini_model, prompt);
            if (!answer)
                throw std::runtime_error("the reply of the language-model service holds no answer text");
            pieces_ = split_by_code_points(*answer, chunk_size);
        } catch (const std::exception& failure) {
            pieces_.assign(1, std::string("Error: ") + failure.what());
        } catch (...) {
            pieces_.assign(1, "Error: unknown failure");
        }
    } catch (...) {
        // Not even the error piece could be made (out of memory): end the answer.
        pieces_.clear();
    }
}

GeminiClient::GeminiClient(const std::string& api_key, const LanguageModelClientFactory& make_client)
    : client_(make_client(api_key)) {
    if (!client_) throw std::invalid_argument("the language-model client could not be created");
}

AnswerStream GeminiClient::generate_response_stream(std::string text, std::string additional_context) const {
    return AnswerStream(client_, std::move(text), std::move(additional_context));
}

}  // namespace vorrelin
