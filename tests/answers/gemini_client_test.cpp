// The answer generator against a scripted client: prompt, laziness, cutting, failures.

#include "answers/gemini_client.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "answers/answer_prompt.h"
#include "answers/gemini_http_client.h"
#include "common/unicode_text.h"
#include "tests/fakes/llm_scripted_client.h"
#include "tests/support/fake_keys.h"

namespace vorrelin {
namespace {

using testing::ScriptedLanguageModelClient;

// Spelled out in full here instead of being taken from the prompt code, so that any change of
// wording or spacing there fails the prompt tests.
const std::string instruction =
    "\n\n As the candidate, respond to the interviewer's last message in the recent transcript. Use the "
    "context (resume and company background) to inform your answer. Infer roles from message content "
    "(interviewers ask, candidates answer). Keep your response concise, conversational, and easy to read, "
    "avoiding unnecessary complexity.";

// Asks until the stream gives an empty optional. A stream that never ended would hang the test
// here.
std::vector<std::string> drain(AnswerStream& stream) {
    std::vector<std::string> pieces;
    while (auto piece = stream.next()) pieces.push_back(std::move(*piece));
    return pieces;
}

// The answer is captured by value, so the client can give the same reply to any number of
// requests.
std::shared_ptr<ScriptedLanguageModelClient> answering(std::optional<std::string> answer) {
    return std::make_shared<ScriptedLanguageModelClient>([answer] { return answer; });
}

std::string repeat(const std::string& unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
}

// Counts the client's calls around each step: none when the stream is made, one at the first
// demand, and still one after the stream has been emptied and asked again.
TEST(AnswerStream, MakingItSendsNothingAndTheFirstDemandMakesOneRequest) {
    const auto client = answering(std::string(120, 'a'));
    const GeminiClient generator(testing::fake_model_key(), ScriptedLanguageModelClient::factory_for(client));
    AnswerStream stream = generator.generate_response_stream("[Interviewer]: Why us?", "resume");
    EXPECT_EQ(client->calls(), 0);

    ASSERT_TRUE(stream.next().has_value());
    EXPECT_EQ(client->calls(), 1);
    EXPECT_EQ(client->last_model(), gemini_model);
    EXPECT_EQ(client->last_contents(), build_answer_prompt("[Interviewer]: Why us?", "resume"));

    // The 120 characters make pieces of 50, 50 and 20; the first was taken above, which leaves
    // two.
    EXPECT_EQ(drain(stream).size(), 2u);
    EXPECT_FALSE(stream.next().has_value());  // stays ended
    EXPECT_EQ(client->calls(), 1);
}

// One generator serves two streams in turn. The second prompt must equal one built from the second
// question alone, so text kept from the first exchange would show up here. The context is left
// out, which must give the same prompt as an empty one.
TEST(AnswerStream, EveryStreamAsksAgainAndCarriesNothingOver) {
    const auto client = answering("same");
    const GeminiClient generator(testing::fake_model_key(), ScriptedLanguageModelClient::factory_for(client));
    for (const char* question : {"first?", "second?"}) {
        AnswerStream stream = generator.generate_response_stream(question);
        EXPECT_EQ(drain(stream), std::vector<std::string>{"same"});
        EXPECT_EQ(client->last_contents(), build_answer_prompt(question, ""));
    }
    EXPECT_EQ(client->calls(), 2);
}

// The generator is destroyed at the end of the inner block, before the first demand, so the
// request is made without it. The stream must therefore hold for itself whatever it needs, not a
// reference to the generator.
TEST(AnswerStream, OutlivesItsGenerator) {
    const auto client = answering("still here");
    // Optional, so that the stream can be declared outside the block and filled inside it.
    std::optional<AnswerStream> stream;
    {
        const GeminiClient generator(testing::fake_model_key(),
                                     ScriptedLanguageModelClient::factory_for(client));
        stream.emplace(generator.generate_response_stream("q"));
    }
    EXPECT_EQ(drain(*stream), std::vector<std::string>{"still here"});
}

// Quotes, backslashes, tabs, line breaks, trailing blanks and characters outside ASCII must reach
// the prompt as they are: neither escaped nor trimmed.
TEST(AnswerPrompt, IsContextTranscriptAndInstructionUnchanged) {
    const std::string context = "Résumé: \"C++\" \\ backslash\n  Company: Zürich 🚀\t";
    const std::string transcript = "[Interviewer]: Say \"hi\"\\n?\n[Candidate]: ok…  ";
    EXPECT_EQ(build_answer_prompt(transcript, context),
              "Context: " + context + "\n\n Recent Transcript: " + transcript + instruction);
}

// The empty context still leaves its label and the blank after it, so "Context: " is directly
// followed by the line breaks of the next label.
TEST(AnswerPrompt, WithoutContextTheLabelsMeet) {
    const auto client = answering("x");
    const GeminiClient generator(testing::fake_model_key(), ScriptedLanguageModelClient::factory_for(client));
    AnswerStream stream = generator.generate_response_stream("[Interviewer]: Hello?");
    drain(stream);
    EXPECT_EQ(client->last_contents(),
              "Context: \n\n Recent Transcript: [Interviewer]: Hello?" + instruction);
}

// `code_points_per_piece` lists the expected count for each piece in order; its length is also the
// expected number of pieces.
struct CutCase {
    std::string name;
    std::string answer;
    std::vector<std::size_t> code_points_per_piece;
};

// GoogleTest finds this overload by argument type and uses it to show the parameter by its name in
// reports.
void PrintTo(const CutCase& c, std::ostream* out) {
    *out << c.name;
}

class Cutting : public ::testing::TestWithParam<CutCase> {};

TEST_P(Cutting, PiecesOfFiftyCodePointsThatJoinToTheAnswer) {
    const CutCase& c = GetParam();
    const GeminiClient generator(testing::fake_model_key(),
                                 ScriptedLanguageModelClient::factory_for(answering(c.answer)));
    AnswerStream stream = generator.generate_response_stream("q");
    const auto pieces = drain(stream);

    // An assertion that stops the test, because the loop below uses the same index for both
    // vectors.
    ASSERT_EQ(pieces.size(), c.code_points_per_piece.size());
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(count_code_points(pieces[i]), c.code_points_per_piece[i]) << "piece " << i;
        // No piece begins inside a character.
        EXPECT_NE(static_cast<unsigned char>(pieces[i].front()) & 0xC0, 0x80) << "piece " << i;
        joined += pieces[i];
    }
    // Right sizes alone would not show a lost, doubled or reordered piece; the joined text does.
    EXPECT_EQ(joined, c.answer);
}

// The cases sit at and around the limit of 50: exactly 50 gives no empty piece after it, 51 leaves
// one over. The wider characters tell code points from bytes: 60 emoji take 240 bytes but make
// only 50 and 10. "mixedWidths" repeats four characters of one to four bytes 13 times, 52 code
// points in all; the cut comes after twelve full groups and two characters more, between a
// two-byte and a three-byte one.
INSTANTIATE_TEST_SUITE_P(
    Answers, Cutting,
    ::testing::Values(CutCase{"ascii120", std::string(120, 'a'), {50, 50, 20}},
                      CutCase{"ascii50", std::string(50, 'b'), {50}},
                      CutCase{"ascii51", std::string(51, 'c'), {50, 1}}, CutCase{"empty", "", {}},
                      CutCase{"emoji60", repeat("\U0001F600", 60), {50, 10}},
                      // "e" + combining acute: 2 code points each, cut between them when due.
                      CutCase{"combining", repeat("e\u0301", 26), {50, 2}},
                      CutCase{"mixedWidths", repeat("a\u00E4\u20AC\U0001D11E", 13), {50, 2}}),
    [](const auto& test) { return test.param.name; });

// `reply` either returns what the client answers or throws. Only the start of the piece is
// compared, so a case can leave the rest of the wording open.
struct FailureCase {
    std::string name;
    ScriptedLanguageModelClient::Reply reply;
    std::string expected_piece_start;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class Failures : public ::testing::TestWithParam<FailureCase> {};

// A failure must arrive as text through the same calls as an answer: an exception leaving `next()`
// would fail the test. After that one piece the stream is over.
TEST_P(Failures, GiveExactlyOneErrorPiece) {
    const auto client = std::make_shared<ScriptedLanguageModelClient>(GetParam().reply);
    const GeminiClient generator(testing::fake_model_key(), ScriptedLanguageModelClient::factory_for(client));
    AnswerStream stream = generator.generate_response_stream("q", "c");
    const auto pieces = drain(stream);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_TRUE(pieces[0].starts_with(GetParam().expected_piece_start)) << pieces[0];
    EXPECT_FALSE(stream.next().has_value());
}

// The long failure text comes to 221 characters with its prefix, well past the 50 at which an
// answer is cut, yet must stay one piece. The last case throws an int, which a handler for
// std::exception alone would let through.
INSTANTIATE_TEST_SUITE_P(
    Replies, Failures,
    ::testing::Values(
        FailureCase{"noAnswerText", [] { return std::optional<std::string>(); }, "Error: the reply "},
        FailureCase{"transportFailure",
                    []() -> std::optional<std::string> { throw std::runtime_error("connection refused"); },
                    "Error: connection refused"},
        // A long failure text is not cut into pieces.
        FailureCase{"longStatusFailure",
                    []() -> std::optional<std::string> {
                        throw std::runtime_error("500 INTERNAL. " + std::string(200, 'd'));
                    },
                    "Error: 500 INTERNAL. " + std::string(200, 'd')},
        FailureCase{"notAStandardException", []() -> std::optional<std::string> { throw 42; }, "Error: "}),
    [](const auto& test) { return test.param.name; });

// `pieces` is compared whole, so these cases fix the exact text and also where it is cut.
struct EchoedKeyCase {
    std::string name;
    ScriptedLanguageModelClient::Reply reply;
    std::vector<std::string> pieces;
};

void PrintTo(const EchoedKeyCase& c, std::ostream* out) {
    *out << c.name;
}

// The cases put these keys into the replies and the test gives the same ones to the generator;
// with differing values nothing would be hidden.
const std::string model_key = testing::fake_model_key();
const std::string speech_key = testing::fake_speech_key();
const std::string mark(KeyHider::mark);

// A service may send back the key it was sent, in an error or even in an answer.
class EchoedKeys : public ::testing::TestWithParam<EchoedKeyCase> {};

// The two keys reach the generator by different ways: its own as the first argument, the other
// inside the hider. The hider passed in does not know the model key, so the generator must see to
// hiding that one itself.
TEST_P(EchoedKeys, NoPieceShowsAKey) {
    const auto client = std::make_shared<ScriptedLanguageModelClient>(GetParam().reply);
    const GeminiClient generator(model_key, ScriptedLanguageModelClient::factory_for(client),
                                 KeyHider({speech_key}));
    AnswerStream stream = generator.generate_response_stream("q");
    EXPECT_EQ(drain(stream), GetParam().pieces);
}

// In the last case the text after hiding is 45 letters, the mark of 12 characters and "b", 58 in
// all. The cut at 50 therefore falls inside the mark: five of its characters end the first piece,
// and the other seven and the "b" make the second.
INSTANTIATE_TEST_SUITE_P(
    Replies, EchoedKeys,
    ::testing::Values(
        EchoedKeyCase{"OwnKeyInTheError",
                      []() -> std::optional<std::string> {
                          throw std::runtime_error("400 INVALID_ARGUMENT. {\"message\":\"bad key " +
                                                   model_key + "\"}");
                      },
                      {"Error: 400 INVALID_ARGUMENT. {\"message\":\"bad key " + mark + "\"}"}},
        EchoedKeyCase{"OtherKeyInTheError",
                      []() -> std::optional<std::string> { throw std::runtime_error("seen " + speech_key); },
                      {"Error: seen " + mark}},
        // Hidden before the cut: a key across a piece boundary is hidden whole.
        EchoedKeyCase{"KeyAcrossTwoPieces",
                      [] { return std::optional<std::string>(std::string(45, 'a') + model_key + "b"); },
                      {std::string(45, 'a') + mark.substr(0, 5), mark.substr(5) + "b"}}),
    [](const auto& test) { return test.param.name; });

// A factory can refuse in two ways, by throwing or by returning a null pointer. Both must surface
// as std::invalid_argument from the constructor, so that no generator exists without a client.
TEST(GeminiClientCreation, FailsWhenTheClientRefusesTheKey) {
    const LanguageModelClientFactory refusing =
        [](const std::string&) -> std::shared_ptr<LanguageModelClient> {
        throw std::invalid_argument("refused");
    };
    EXPECT_THROW(GeminiClient(testing::fake_model_key(), refusing), std::invalid_argument);
    EXPECT_THROW(GeminiClient(testing::fake_model_key(),
                              [](const std::string&) { return std::shared_ptr<LanguageModelClient>(); }),
                 std::invalid_argument);
}

// Uses the real factory instead of a scripted one, since the checks on the key's content are what
// is tested here.
TEST(GeminiClientCreation, TheHttpsClientRefusesAnEmptyOrBrokenKeyWithoutNamingIt) {
    const auto factory = gemini_client_factory(ServiceAddress::parse(default_llm_url, "https"));
    EXPECT_THROW(GeminiClient("", factory), std::invalid_argument);
    // In HTTP a CR LF pair ends a header line, so a key that holds one cannot travel as a single
    // header value.
    const std::string broken = "secret-value\r\nX-Injected: 1";
    // A try block instead of EXPECT_THROW, because the message has to be looked at too. FAIL()
    // reports and leaves the test if the constructor accepts the key.
    try {
        GeminiClient client(broken, factory);
        FAIL() << "a key with a line break was taken";
    } catch (const std::invalid_argument& refused) {
        EXPECT_EQ(std::string(refused.what()).find("secret-value"), std::string::npos);
    }
    // The same factory accepts a well-formed key, which shows that the refusals above were due to
    // the keys and not to the address or the factory.
    EXPECT_NO_THROW(GeminiClient(testing::fake_model_key(), factory));
}

}  // namespace
}  // namespace vorrelin
