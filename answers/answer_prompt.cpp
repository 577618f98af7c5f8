/*
 * Joins the fixed labels and instruction with the caller's two texts, putting the context ahead of
 * the transcript although the parameters come in the opposite order.
 */
#include "answers/answer_prompt.h"

namespace vorrelin {

namespace {

constexpr std::string_view context_label = "Context: ";
constexpr std::string_view transcript_label = "\n\n Recent Transcript: ";
constexpr std::string_view instruction =
    "\n\n As the candidate, respond to the interviewer's last message in the recent transcript. "
    "Use the context (resume and company background) to inform your answer. Infer roles from "
    "message content (interviewers ask, candidates answer). Keep your response concise, "
    "conversational, and easy to read, avoiding unnecessary complexity.";

}  // namespace

// Both views are copied into the result, so they need to live only for the call. An empty argument
// leaves its label standing with nothing after it.
std::string build_answer_prompt(std::string_view transcript, std::string_view additional_context) {
    std::string prompt;
    // The sum covers all five appended parts, so the appends below do not reallocate.
    prompt.reserve(context_label.size() + additional_context.size() + transcript_label.size() +
                   transcript.size() + instruction.size());
    prompt.append(context_label)
        .append(additional_context)
        .append(transcript_label)
        .append(transcript)
        .append(instruction);
    return prompt;
}

}  // namespace vorrelin
