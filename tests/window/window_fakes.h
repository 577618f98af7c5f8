#pragma once
// Fake services for the window tests: speech connections and a language-model
// client that only record what is done to them, and a fixture that owns a Tk
// root window and one window object.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "window/tk/interp.h"
#include "window/vorrelin_gui.h"

namespace vorrelin::testing {

// Events of every fake, in the order they happened, from any thread.
class EventLog {
public:
    void add(std::string event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool contains(const std::string& event) const {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_)
            if (e == event) return true;
        return false;
    }
    // Waits until `event` has been logged; false after `timeout`.
    bool wait_for(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (e == event) return true;
            return false;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// Connections bear the number of their client, in creation order: 1 is the
// microphone's session, 2 the loopback's, since the window creates them so.
class FakeConnection : public LiveConnection {
public:
    FakeConnection(std::shared_ptr<EventLog> log, int id, std::function<void(int)> on_start,
                   std::function<void(int)> on_finish)
        : log_(std::move(log)), id_(id), on_start_(std::move(on_start)), on_finish_(std::move(on_finish)) {}
    void on(LiveTranscriptionEvents, TranscriptHandler handler) override { handler_ = std::move(handler); }
    bool start(const LiveOptions&) override {
        log_->add("start " + std::to_string(id_));
        if (on_start_) on_start_(id_);
        return true;
    }
    bool send(std::string_view) override { return true; }
    void finish() override {
        if (on_finish_) on_finish_(id_);
        log_->add("finish " + std::to_string(id_));
    }
    // Delivers a result as the client's receiving thread would.
    void deliver(const std::string& transcript) {
        if (handler_) handler_(*this, LiveResult{{TranscriptAlternative{transcript, 0.9}}});
    }

private:
    std::shared_ptr<EventLog> log_;
    int id_;
    std::function<void(int)> on_start_;
    std::function<void(int)> on_finish_;
    TranscriptHandler handler_;
};

struct FakeSpeechService {
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::function<void(int)> on_start;   // runs inside start(), on the start-up worker
    std::function<void(int)> on_finish;  // runs inside finish(), before it is logged
    std::vector<int> failing_clients;    // client numbers (from 1) whose creation throws
    std::mutex mutex;
    int clients = 0;
    std::vector<std::shared_ptr<FakeConnection>> made;

    SpeechClientFactory factory();
};

class FakeSpeechClient : public SpeechClient {
public:
    FakeSpeechClient(FakeSpeechService& service, int id) : service_(service), id_(id) {}
    std::shared_ptr<LiveConnection> live_connection(std::string_view) override {
        std::lock_guard lock(service_.mutex);
        auto connection =
            std::make_shared<FakeConnection>(service_.log, id_, service_.on_start, service_.on_finish);
        service_.made.push_back(connection);
        return connection;
    }

private:
    FakeSpeechService& service_;
    int id_;
};

inline SpeechClientFactory FakeSpeechService::factory() {
    return [this](const std::string& key) -> std::shared_ptr<SpeechClient> {
        std::lock_guard lock(mutex);
        ++clients;
        log->add("client " + std::to_string(clients) + " key=" + key);
        for (int failing : failing_clients)
            if (failing == clients) throw std::runtime_error("refused");
        return std::make_shared<FakeSpeechClient>(*this, clients);
    };
}

class FakeLanguageModel : public LanguageModelClient {
public:
    std::optional<std::string> generate_content(std::string_view, std::string_view) override {
        return "answer";
    }
};

inline LanguageModelClientFactory fake_language_model(bool refuse_key = false) {
    return [refuse_key](const std::string&) -> std::shared_ptr<LanguageModelClient> {
        if (refuse_key) throw std::invalid_argument("API key not valid");
        return std::make_shared<FakeLanguageModel>();
    };
}

// No service at all, and a start-up worker that would wait the usual 2 s.
inline Services no_services() {
    return Services{};
}

// Owns the root window and the window object of one test.
// No services, and a start-up worker that never gets as far as posting
// anything during a test.
inline Services quiet_services() {
    Services s;
    s.startup_delay = std::chrono::hours(1);
    return s;
}

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "these tests need an X display (Xvfb)";
        root_ = std::make_unique<tk::Interp>();
    }
    void TearDown() override {
        gui_.reset();
        root_.reset();
    }
    VorrelinGUI& make_gui(Services services = no_services()) {
        gui_ = std::make_unique<VorrelinGUI>(*root_, std::move(services));
        return *gui_;
    }
    tk::Interp& tk() { return *root_; }
    VorrelinGUI& gui() { return *gui_; }
    std::string status() { return tk()(gui().status_label, "cget", "-text"); }
    // Update-queue ticks until the answer task has ended and its status message has run.
    bool finish_answer(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const bool ended = !gui().generating_response;
            gui().process_gui_updates();
            if (ended && gui().gui_update_queue.empty() && status() == "Status: Ready") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    std::unique_ptr<tk::Interp> root_;
    std::unique_ptr<VorrelinGUI> gui_;
};

}  // namespace vorrelin::testing
