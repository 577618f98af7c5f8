// Session logic against a fake connection: start, the sender loop, the result
// hand-off and stop, where threads and timing are under the test's control.

#include "tests/support/fake_keys.h"
#include "tests/support/line_collector.h"
#include "transcription/deepgram_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorrelin {
namespace {

using namespace std::chrono_literals;

using Lines = testing::LineCollector;

// Which step of a connection fails.
enum class Fault { none, on_throws, start_throws, start_refused };

// Records what the session asks of it, so a test can read it back afterwards. One mutex guards all
// mutable state, because the sender loop writes here while the test thread reads; fault_ is const
// and is read without it.
class FakeConnection : public LiveConnection {
public:
    explicit FakeConnection(Fault fault = Fault::none) : fault_(fault) {}

    // With on_throws nothing is recorded, so events() stays empty and deliver() finds no handler.
    // A second subscription would replace the handler but add to events_.
    void on(LiveTranscriptionEvents event, TranscriptHandler handler) override {
        if (fault_ == Fault::on_throws) throw std::runtime_error("on failed");
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        handler_ = std::move(handler);
    }
    // Opening can fail in two ways that the session treats differently: start_throws leaves
    // options_ unset, while start_refused stores the options and answers false.
    bool start(const LiveOptions& options) override {
        if (fault_ == Fault::start_throws) throw std::runtime_error("start failed");
        std::lock_guard lock(mutex_);
        options_ = options;
        return fault_ != Fault::start_refused;
    }
    // The chunk is recorded before the answer is chosen, so sent() and wait_for_sent() count
    // attempts, refused ones included.
    bool send(std::string_view bytes) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            sent_.emplace_back(bytes);
            // The hook is copied under the lock and called after it is released. A hook that
            // blocks inside send() would otherwise hold mutex_ and hang wait_for_sent() and sent()
            // on the test thread.
            hook = send_hook_;
            sent_changed_.notify_all();
        }
        if (hook) hook();
        return fault_ != Fault::start_refused;
    }
    void finish() override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            ++finish_calls_;
            // Called outside the lock as well: a finish hook may call deliver(), which takes
            // mutex_ again, and a std::mutex must not be locked twice by one thread.
            hook = finish_hook_;
        }
        if (hook) hook();
    }

    // Delivers a result as the client's receiving thread would.
    void deliver(std::vector<TranscriptAlternative> alternatives) {
        // The handler runs on the caller's thread without mutex_ held, so it is free to call back
        // into this connection.
        TranscriptHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        // A failed ASSERT returns from deliver() alone; the calling test is marked as failed but
        // carries on.
        ASSERT_TRUE(handler);
        handler(*this, LiveResult{std::move(alternatives)});
    }

    // The predicate is checked before the first wait, so chunks sent before the call count too.
    // False means the timeout passed with fewer than count chunks.
    bool wait_for_sent(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return sent_changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
    }
    // Returns a copy, since the sender loop may still append to sent_ after the lock is gone.
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    int finish_calls() {
        std::lock_guard lock(mutex_);
        return finish_calls_;
    }
    std::optional<LiveOptions> options() {
        std::lock_guard lock(mutex_);
        return options_;
    }
    std::vector<LiveTranscriptionEvents> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void on_send(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        send_hook_ = std::move(hook);
    }
    void on_finish(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        finish_hook_ = std::move(hook);
    }

private:
    const Fault fault_;
    std::mutex mutex_;
    std::condition_variable sent_changed_;
    std::vector<LiveTranscriptionEvents> events_;
    TranscriptHandler handler_;
    std::optional<LiveOptions> options_;
    std::vector<std::string> sent_;
    int finish_calls_ = 0;
    std::function<void()> send_hook_;
    std::function<void()> finish_hook_;
};

// Hands out the one connection it was given, however often it is asked. A null connection turns
// live_connection() into the failing step.
class FakeClient : public SpeechClient {
public:
    explicit FakeClient(std::shared_ptr<LiveConnection> connection) : connection_(std::move(connection)) {}
    std::shared_ptr<LiveConnection> live_connection(std::string_view version) override {
        // Noted before the null check, so a call that throws still leaves its version behind.
        versions.emplace_back(version);
        if (!connection_) throw std::runtime_error("no connection object");
        return connection_;
    }
    // Has no lock of its own; the test reads it once start() has returned.
    std::vector<std::string> versions;

private:
    std::shared_ptr<LiveConnection> connection_;
};

class SessionTest : public ::testing::Test {
protected:
    // Without a callback of its own, a test gets its lines collected in lines_. That default holds
    // a pointer to the fixture, and the factory ignores the key and returns the fake client.
    std::shared_ptr<DeepgramManager> make_session(std::shared_ptr<FakeConnection> connection,
                                                  DeepgramManager::Callback callback = {},
                                                  const std::string& role = "Candidate") {
        client_ = std::make_shared<FakeClient>(std::move(connection));
        if (!callback) callback = [this](const std::string& line) { lines_.add(line); };
        // Capturing this local copy gives the factory its own share of the client, so a later
        // client_.reset() does not empty what the factory returns.
        auto client = client_;
        return std::make_shared<DeepgramManager>(testing::fake_speech_key(),
                                                 std::move(callback), role,
                                                 [client](const std::string&) { return client; });
    }

    static double seconds_of(const std::function<void()>& action) {
        const auto begin = std::chrono::steady_clock::now();
        action();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }

    // Holds a share of the fake connection through the client, which matters to a test that counts
    // the connection's owners.
    std::shared_ptr<FakeClient> client_;
    Lines lines_;
};

TEST_F(SessionTest, StartOpensVersionOneWithTheSessionOptionsAndSubscribesToTranscripts) {
    auto connection = std::make_shared<FakeConnection>();
    auto session = make_session(connection);
    session->start();
    EXPECT_EQ(client_->versions, std::vector<std::string>{"1"});
    EXPECT_EQ(connection->events(), std::vector{LiveTranscriptionEvents::Transcript});
    const auto options = connection->options();
    // Must stop the test here if start() was never reached, as the lines below dereference the
    // optional.
    ASSERT_TRUE(options.has_value());
    EXPECT_TRUE(options->smart_format);
    EXPECT_EQ(options->model, "nova-3");
    EXPECT_EQ(options->language, "en-US");
    EXPECT_EQ(options->encoding, "linear16");
    EXPECT_EQ(options->sample_rate, 16000);
    EXPECT_EQ(options->channels, 1);
    EXPECT_FALSE(options->diarize);
    EXPECT_TRUE(options->vad_events);
    session->stop();
}

// Covers both ways a factory can fail: its exception comes out of the constructor with its type
// kept, and a null client makes the constructor throw as well, with the type left open.
TEST_F(SessionTest, ConstructorPassesFactoryFailuresOn) {
    const auto key = testing::fake_speech_key();
    EXPECT_THROW(DeepgramManager(key, {}, "Candidate",
                                 [](const std::string&) -> std::shared_ptr<SpeechClient> {
                                     throw std::runtime_error("no client");
                                 }),
                 std::runtime_error);
    EXPECT_ANY_THROW(DeepgramManager(key, {}, "Candidate", [](const std::string&) { return nullptr; }));
}

TEST_F(SessionTest, QueueTakesThirtyChunksWithoutWaitingAndRefusesTheThirtyFirst) {
    auto session = make_session(std::make_shared<FakeConnection>());  // not started: nothing takes
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(session->audio_queue.try_put(std::string(1024, 'a'))) << i;
    // A put that waited for room would block here, as nothing empties the queue of a session that
    // was not started. The 50 ms limit tells an immediate refusal from a wait.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->audio_queue.try_put(std::string(1024, 'b')));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 50ms);
    EXPECT_EQ(session->audio_queue.size(), 30u);
}

TEST_F(SessionTest, SenderLoopSendsChunksInOrderAndDropsEmptyOnes) {
    auto connection = std::make_shared<FakeConnection>();
    auto session = make_session(connection);
    session->start();
    // Five chunks go in and three must come out, so the wait below counts to three and not to
    // five.
    for (const char* chunk : {"one", "", "two", "", "three"})
        ASSERT_TRUE(session->audio_queue.try_put(chunk));
    ASSERT_TRUE(connection->wait_for_sent(3));
    // The empty chunks are taken too: once the queue is empty they were not sent.
    for (int i = 0; i < 100 && !session->audio_queue.empty(); ++i) std::this_thread::sleep_for(10ms);
    // An empty queue shows that the last chunk was taken, not that the loop is done with it; the
    // pause gives an unwanted send time to be recorded.
    std::this_thread::sleep_for(50ms);
    session->stop();
    EXPECT_EQ(connection->sent(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(SessionTest, ChunksLeftInTheQueueAtStopAreNeverSent) {
    auto connection = std::make_shared<FakeConnection>();
    std::promise<void> release;
    // The hook is stored in a std::function, which needs a copyable callable. A shared_future can
    // be copied into it, a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    connection->on_send([released] { released.wait(); });  // holds the loop inside its first send
    auto session = make_session(connection);
    session->start();
    ASSERT_TRUE(session->audio_queue.try_put("first"));
    // Once this returns the loop is inside send() with "first" in hand, so the next three chunks
    // are sure to stay in the queue.
    ASSERT_TRUE(connection->wait_for_sent(1));
    for (const char* chunk : {"second", "third", "fourth"}) ASSERT_TRUE(session->audio_queue.try_put(chunk));
    // Has to return while the loop is still blocked in send(), because the release comes after it.
    // Releasing first would let the loop take "second" before the stop.
    session->stop();
    release.set_value();
    std::this_thread::sleep_for(300ms);  // three loop turns: time enough to take another chunk
    EXPECT_EQ(connection->sent(), std::vector<std::string>{"first"});
    EXPECT_EQ(session->audio_queue.size(), 3u);
}

struct StartFault {
    const char* name;
    bool connection_object;  // false: live_connection fails
    Fault fault;
    // Whether the sender loop is expected to run after the failed start, seen by whether the queue
    // empties.
    bool loop_runs;
    // How often finish() is expected to have been called once stop() has returned.
    int finish_calls;
};

// Inherits make_session() and lines_ from the plain fixture and adds the table row.
class StartFaultTest : public SessionTest, public ::testing::WithParamInterface<StartFault> {};

TEST_P(StartFaultTest, StartSwallowsTheFailureAndStopStillReturnsAtOnce) {
    const StartFault& c = GetParam();
    // The null pointer makes FakeClient throw from live_connection(), before any connection exists
    // to subscribe to or finish.
    auto connection = c.connection_object ? std::make_shared<FakeConnection>(c.fault) : nullptr;
    auto session = make_session(connection);
    EXPECT_NO_THROW(session->start());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(session->audio_queue.try_put("chunk"));
    // Long enough for a running loop to take all five chunks; where no loop runs, the same wait
    // shows that they stay.
    std::this_thread::sleep_for(400ms);
    // A running loop takes every chunk (and every send is refused); without it they stay.
    EXPECT_EQ(session->audio_queue.size(), c.loop_runs ? 0u : 5u);
    // A stop after a good start pauses for half a second to collect late results. The 0.3 s limit
    // proves that the pause is left out when the connection never opened.
    EXPECT_LT(seconds_of([&] { session->stop(); }), 0.3);
    EXPECT_EQ(connection ? connection->finish_calls() : 0, c.finish_calls);
    EXPECT_TRUE(lines_.get().empty());
}

// An exception at any step keeps the loop from starting, while a plain false from start() lets it
// run. finish() is expected once in each row that has a connection object, even where subscribing
// failed.
INSTANTIATE_TEST_SUITE_P(Faults, StartFaultTest,
                         ::testing::Values(StartFault{"no_connection_object", false, Fault::none, false, 0},
                                           StartFault{"subscribing_fails", true, Fault::on_throws, false, 1},
                                           StartFault{"opening_throws", true, Fault::start_throws, false, 1},
                                           StartFault{"opening_answers_false", true, Fault::start_refused,
                                                      true, 1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SessionTest, ResultDuringFinishReachesTheCallbackAndOneAfterStopIsDropped) {
    auto connection = std::make_shared<FakeConnection>();
    // Delivers from inside finish(), which puts the result in the middle of stop(): after the
    // session began to stop, but before stop() returned.
    connection->on_finish([&] { connection->deliver({{"said during the pause", 0.9}}); });
    auto session = make_session(connection);
    session->start();
    session->stop();
    EXPECT_TRUE(lines_.wait_for_count(1));
    // Clears the hook so that a further finish() would not deliver the first result again.
    connection->on_finish({});
    connection->deliver({{"said after stop", 0.9}});
    // Lines are handed over on another thread, so a result that was wrongly let through needs time
    // to show up before the comparison.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(lines_.get(), std::vector<std::string>{"[Candidate]: said during the pause"});
}

TEST_F(SessionTest, QueuedResultReachesTheCallbackAfterStopReturnedAndAfterTheOwnerLetGo) {
    auto connection = std::make_shared<FakeConnection>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> first_entered;
    // A plain int is enough because the callbacks of one session run one after another.
    int calls = 0;
    auto session = make_session(connection, [&, released](const std::string& line) {
        if (++calls == 1) {
            first_entered.set_value();
            released.wait();
        }
        lines_.add(line);
    });
    session->start();
    connection->deliver({{"first", 0.9}});
    // Waits until the first callback is running and blocked, so that "second" has to queue behind
    // it and is still pending when stop() is called.
    first_entered.get_future().wait();
    connection->deliver({{"second", 0.9}});
    // Must not wait for the pending callbacks: the first is held until release.set_value() below,
    // so a stop() that waited for it would never return.
    session->stop();
    session.reset();  // the queued task keeps the session alive
    release.set_value();
    ASSERT_TRUE(lines_.wait_for_count(2));
    EXPECT_EQ(lines_.get(), (std::vector<std::string>{"[Candidate]: first", "[Candidate]: second"}));
}

TEST_F(SessionTest, FailingCallbackLosesOnlyItsLineAndFreesTheLock) {
    auto connection = std::make_shared<FakeConnection>();
    int calls = 0;
    auto session = make_session(connection, [&](const std::string& line) {
        // Only the first call fails. The exception must end with that line and not reach the
        // thread's top, where it would end the whole process.
        if (++calls == 1) throw std::runtime_error("window gone");
        lines_.add(line);
    });
    session->start();
    connection->deliver({{"lost", 0.9}});
    connection->deliver({{"kept", 0.9}});
    connection->deliver({{"also kept", 0.9}});
    EXPECT_TRUE(lines_.wait_for_count(2));  // a lock left taken would block here
    session->stop();
    EXPECT_EQ(lines_.get(), (std::vector<std::string>{"[Candidate]: kept", "[Candidate]: also kept"}));
}

TEST_F(SessionTest, ResultAfterTheSessionIsGoneIsDropped) {
    auto connection = std::make_shared<FakeConnection>();
    {
        auto session = make_session(connection);
        session->start();
        session->stop();
    }
    // The fixture's client owns a share of the connection, so without this reset the count below
    // could not fall to one.
    client_.reset();
    // The session has been destroyed; the connection still holds its handler.
    for (int i = 0; i < 50 && connection.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    // A count of one leaves the test's own pointer, which shows that the session has let go. The
    // loop above polls because another thread may hold the session a little longer.
    ASSERT_EQ(connection.use_count(), 1);
    // Calls the handler after its session was destroyed; it has to notice this and return without
    // touching the session.
    connection->deliver({{"nobody listens", 0.9}});
    EXPECT_TRUE(lines_.get().empty());
}

TEST_F(SessionTest, StopOnASessionThatNeverStartedReturnsAtOnce) {
    auto connection = std::make_shared<FakeConnection>();
    auto session = make_session(connection);
    EXPECT_LT(seconds_of([&] { session->stop(); }), 0.1);
    // No connection was ever requested, so there is nothing for stop() to finish.
    EXPECT_EQ(connection->finish_calls(), 0);
}

}  // namespace
}  // namespace vorrelin
