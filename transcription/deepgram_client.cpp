// The speech service client: a thin layer over Boost.Beast WebSocket on Asio
// and OpenSSL. Beast stays in this one file.
//
// Threads: each open connection runs its own io_context on one receiving
// thread, which therefore serialises every handler (an implicit strand). Other
// threads only post work to it, and only while the connection is in a state in
// which the thread is still running, so nothing posted is ever left behind.
// The receiving thread holds the shared state (LiveSocket) for as long as it
// runs; the connection object that the session holds owns the std::thread and
// joins it in finish() or its destructor, or lets it end by itself when the
// last reference goes on that very thread.

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/thread_pool.h"
#include "transcription/live_message.h"
#include "transcription/speech_client.h"

namespace vorrelin {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto open_time_limit = std::chrono::seconds(10);    // connect + TLS + handshake
constexpr auto close_pause = std::chrono::milliseconds(500);  // after the close-stream message
constexpr auto close_time_limit = std::chrono::seconds(10);   // closing handshake
constexpr std::string_view close_stream_message = R"({"type": "CloseStream"})";

// application/x-www-form-urlencoded.
std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '*') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

std::string boolean(bool value) {
    return value ? "true" : "false";
}

// The request target: the address's prefix, "/v1/listen" and the options in
// the order the service documents them.
std::string listen_target(const ServiceAddress& address, const LiveOptions& options) {
    const std::pair<const char*, std::string> query[] = {
        {"channels", std::to_string(options.channels)},
        {"diarize", boolean(options.diarize)},
        {"encoding", options.encoding},
        {"language", options.language},
        {"model", options.model},
        {"sample_rate", std::to_string(options.sample_rate)},
        {"smart_format", boolean(options.smart_format)},
        {"vad_events", boolean(options.vad_events)},
    };
    std::string target = address.path_prefix + "/v1/listen";
    char separator = '?';
    for (const auto& [name, value] : query) {
        target += separator;
        target += name;
        target += '=';
        target += form_encode(value);
        separator = '&';
    }
    return target;
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// The Host header: the port only when it is not the default one.
std::string host_header(const ServiceAddress& address) {
    const std::string host =
        address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    return address.port == "443" ? host : host + ":" + address.port;
}

enum class State {
    idle,       // not started
    opening,    // connect, TLS and opening handshake under way
    open,       // sending and delivering
    finishing,  // close-stream message out, the pause running: no sends, results still delivered
    closing,    // closing handshake: nothing sent or delivered
    closed,     // the receiving thread has nothing left to do
};

struct Outgoing {
    bool binary;
    std::string bytes;
};

class LiveSocket : public std::enable_shared_from_this<LiveSocket> {
public:
    LiveSocket(ServiceAddress address, std::string api_key)
        : address_(std::move(address)),
          api_key_(std::move(api_key)),
          io_(1),
          tls_(make_tls_context()),
          resolver_(io_),
          ws_(io_, tls_),
          open_deadline_(io_),
          pause_timer_(io_),
          close_deadline_(io_) {}

    void set_handler(LiveConnection::TranscriptHandler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    // Claims the one start of this connection.
    bool begin_opening() {
        std::lock_guard lock(mutex_);
        if (state_ != State::idle) return false;
        state_ = State::opening;
        return true;
    }

    // Queues the opening; `opened` gets the outcome. The caller runs the loop.
    void open(const LiveOptions& options, std::promise<bool> opened, LiveConnection& owner) {
        opened_ = std::move(opened);
        owner_ = &owner;
        target_ = listen_target(address_, options);
        net::post(io_, [this] { do_resolve(); });
    }

    // The receiving thread's body.
    void run() noexcept {
        for (;;) {
            try {
                io_.run();
                return;
            } catch (...) {
                // A handler that throws loses only itself; the loop goes on.
            }
        }
    }

    bool send(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        if (state_ != State::open) return false;
        net::post(io_, [this, data = std::string(bytes)]() mutable {
            enqueue(Outgoing{true, std::move(data)});
        });
        return true;
    }

    // True when the close-stream sequence was started.
    bool begin_finish() {
        std::lock_guard lock(mutex_);
        if (state_ != State::open) return false;
        state_ = State::finishing;
        net::post(io_, [this] { enqueue(Outgoing{false, std::string(close_stream_message)}); });
        return true;
    }

    // Tears the connection down at once (the owner is going away unfinished).
    void abort() {
        std::lock_guard lock(mutex_);
        if (state_ == State::idle || state_ == State::closed) return;
        owner_gone_ = true;
        net::post(io_, [this] {
            set_state(State::closed);
            resolver_.cancel();
            open_deadline_.cancel();
            pause_timer_.cancel();
            close_deadline_.cancel();
            error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
        });
    }

private:
    static ssl::context make_tls_context() {
        ssl::context context(ssl::context::tls_client);
        context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        context.set_verify_mode(ssl::verify_peer);
        context.set_default_verify_paths();  // honours SSL_CERT_FILE
        return context;
    }

    State state() {
        std::lock_guard lock(mutex_);
        return state_;
    }

    void set_state(State state) {
        std::lock_guard lock(mutex_);
        state_ = state;
    }

    // --- opening -------------------------------------------------------------

    void do_resolve() {
        open_deadline_.expires_after(open_time_limit);
        open_deadline_.async_wait([this](error_code ec) {
            if (ec || state() != State::opening) return;
            open_timed_out_ = true;
            resolver_.cancel();
            error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
        });
        resolver_.async_resolve(address_.host, address_.port,
                                [this](error_code ec, tcp::resolver::results_type endpoints) {
                                    if (ec || open_timed_out_) return open_failed();
                                    do_connect(endpoints);
                                });
    }

    void do_connect(const tcp::resolver::results_type& endpoints) {
        beast::get_lowest_layer(ws_).async_connect(endpoints, [this](error_code ec, const tcp::endpoint&) {
            if (ec || open_timed_out_) return open_failed();
            do_tls_handshake();
        });
    }

    void do_tls_handshake() {
        auto& tls = ws_.next_layer();
        // SNI carries names only, never address literals.
        if (!is_ip_literal(address_.host) &&
            SSL_set_tlsext_host_name(tls.native_handle(), address_.host.c_str()) != 1) {
            return open_failed();
        }
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(address_.host));
        tls.async_handshake(ssl::stream_base::client, [this](error_code ec) {
            if (ec || open_timed_out_) return open_failed();
            do_ws_handshake();
        });
    }

    void do_ws_handshake() {
        ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
            request.set(http::field::authorization, "Token " + api_key_);
            request.set(http::field::accept, "application/json");
            request.set(http::field::user_agent, "vorrelin");
        }));
        ws_.async_handshake(host_header(address_), target_, [this](error_code ec) {
            if (ec || open_timed_out_) return open_failed();
            open_deadline_.cancel();
            set_state(State::open);
            do_read();
            report_open(true);
        });
    }

    void open_failed() {
        set_state(State::closed);
        open_deadline_.cancel();
        resolver_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        report_open(false);
    }

    void report_open(bool opened) {
        if (opened_) {
            opened_->set_value(opened);
            opened_.reset();
        }
    }

    // --- receiving -----------------------------------------------------------

    void do_read() {
        ws_.async_read(read_buffer_, [this](error_code ec, std::size_t) { on_read(ec); });
    }

    void on_read(error_code ec) {
        if (ec) return connection_ended();
        const bool binary = !ws_.got_text();
        const std::string text = binary ? std::string() : beast::buffers_to_string(read_buffer_.data());
        read_buffer_.consume(read_buffer_.size());
        const State now = state();
        if (now != State::open && now != State::finishing) {
            // Closing: the closing handshake still reads; nothing is delivered.
            if (now == State::closing) do_read();
            return;
        }
        if (binary) return begin_close(websocket::close_code::unknown_data);
        LiveMessage message = parse_live_message(text);
        if (message.kind == LiveMessageKind::Unreadable)
            return begin_close(websocket::close_code::bad_payload);
        if (message.kind == LiveMessageKind::Results) deliver(message.result);
        do_read();
    }

    void deliver(const LiveResult& result) {
        LiveConnection::TranscriptHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (owner_gone_ || !handler_) return;
            handler = handler_;  // a copy: the call may end the owner
        }
        try {
            handler(*owner_, result);
        } catch (...) {
            // A failing handler loses that result only.
        }
    }

    // The service closed, the network failed, or our own close completed.
    void connection_ended() {
        set_state(State::closed);
        write_queue_.clear();
        if (!close_in_flight_) {
            error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
        }
    }

    // --- sending -------------------------------------------------------------

    void enqueue(Outgoing message) {
        const State now = state();
        if (now != State::open && now != State::finishing) return;
        write_queue_.push_back(std::move(message));
        if (!write_in_flight_) do_write();
    }

    void do_write() {
        write_in_flight_ = true;
        const Outgoing& next = write_queue_.front();
        ws_.binary(next.binary);
        ws_.async_write(net::buffer(next.bytes), [this](error_code ec, std::size_t) { on_write(ec); });
    }

    void on_write(error_code ec) {
        write_in_flight_ = false;
        const bool was_close_stream = !write_queue_.empty() && !write_queue_.front().binary;
        if (!write_queue_.empty()) write_queue_.pop_front();
        if (was_close_stream) start_pause();
        if (ec) {
            write_queue_.clear();
            if (!close_in_flight_) {
                error_code ignored;
                beast::get_lowest_layer(ws_).socket().close(ignored);
            }
            return;
        }
        if (close_after_write_) {
            close_after_write_ = false;
            return do_close();
        }
        const State now = state();
        if (!write_queue_.empty() && (now == State::open || now == State::finishing)) do_write();
    }

    // --- closing -------------------------------------------------------------

    void start_pause() {
        pause_timer_.expires_after(close_pause);
        pause_timer_.async_wait([this](error_code ec) {
            if (ec) return;
            begin_close(websocket::close_code::normal);
        });
    }

    void begin_close(websocket::close_code code) {
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::closing || state_ == State::closed) return;
            state_ = State::closing;
        }
        close_code_ = code;
        write_queue_.clear();
        if (write_in_flight_) {
            close_after_write_ = true;  // Beast allows one write-like operation at a time
        } else {
            do_close();
        }
    }

    void do_close() {
        close_in_flight_ = true;
        close_deadline_.expires_after(close_time_limit);
        close_deadline_.async_wait([this](error_code ec) {
            if (ec) return;
            error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
        });
        ws_.async_close(close_code_, [this](error_code) {
            close_in_flight_ = false;
            close_deadline_.cancel();
            connection_ended();
        });
    }

    const ServiceAddress address_;
    const std::string api_key_;
    net::io_context io_;
    ssl::context tls_;
    tcp::resolver resolver_;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    net::steady_timer open_deadline_;
    net::steady_timer pause_timer_;
    net::steady_timer close_deadline_;

    // Touched only on the receiving thread (or before it starts).
    std::string target_;
    std::optional<std::promise<bool>> opened_;
    LiveConnection* owner_ = nullptr;
    bool open_timed_out_ = false;
    beast::flat_buffer read_buffer_;
    std::deque<Outgoing> write_queue_;
    bool write_in_flight_ = false;
    bool close_after_write_ = false;
    bool close_in_flight_ = false;
    websocket::close_code close_code_ = websocket::close_code::normal;

    std::mutex mutex_;  // guards the members below; other threads post only under it
    State state_ = State::idle;
    LiveConnection::TranscriptHandler handler_;
    bool owner_gone_ = false;
};

class DeepgramLiveConnection final : public LiveConnection {
public:
    DeepgramLiveConnection(ServiceAddress address, std::string api_key)
        : socket_(std::make_shared<LiveSocket>(std::move(address), std::move(api_key))) {}

    ~DeepgramLiveConnection() override {
        socket_->abort();
        if (!receiver_.joinable()) return;
        if (on_receiving_thread()) {
            receiver_.detach();  // it holds the socket state itself and ends once the abort has run
        } else {
            receiver_.join();
        }
    }

    DeepgramLiveConnection(const DeepgramLiveConnection&) = delete;
    DeepgramLiveConnection& operator=(const DeepgramLiveConnection&) = delete;

    void on(LiveTranscriptionEvents event, TranscriptHandler handler) override {
        if (event == LiveTranscriptionEvents::Transcript) socket_->set_handler(std::move(handler));
    }

    bool start(const LiveOptions& options) override {
        if (!socket_->begin_opening()) return false;
        std::promise<bool> opened;
        auto outcome = opened.get_future();
        socket_->open(options, std::move(opened), *this);
        receiver_ = std::thread([socket = socket_] {
            set_current_thread_name("speech_receive");
            socket->run();
        });
        const bool is_open = outcome.get();
        if (!is_open) receiver_.join();  // nothing is left for it to do
        return is_open;
    }

    bool send(std::string_view bytes) override { return socket_->send(bytes); }

    void finish() override {
        socket_->begin_finish();
        // The thread ends after the pause and the closing handshake, or at
        // once when the connection had already ended.
        if (receiver_.joinable() && !on_receiving_thread()) receiver_.join();
    }

private:
    bool on_receiving_thread() const { return receiver_.get_id() == std::this_thread::get_id(); }

    std::shared_ptr<LiveSocket> socket_;
    std::thread receiver_;
};

class DeepgramClient final : public SpeechClient {
public:
    DeepgramClient(ServiceAddress address, std::string api_key)
        : address_(std::move(address)), api_key_(std::move(api_key)) {}

    std::shared_ptr<LiveConnection> live_connection(std::string_view version) override {
        if (version != "1") throw std::invalid_argument("only version 1 of the live API is known");
        return std::make_shared<DeepgramLiveConnection>(address_, api_key_);
    }

private:
    const ServiceAddress address_;
    const std::string api_key_;
};

}  // namespace

SpeechClientFactory deepgram_client_factory(ServiceAddress address) {
    if (address.scheme != "wss") throw std::invalid_argument("the speech service is reached over wss only");
    return [address = std::move(address)](const std::string& api_key) -> std::shared_ptr<SpeechClient> {
        // The key goes into a header line: a line break in it would add headers of its own.
        for (const char c : api_key) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                throw std::invalid_argument("the speech service key holds control characters");
            }
        }
        return std::make_shared<DeepgramClient>(address, api_key);
    };
}

}  // namespace vorrelin
