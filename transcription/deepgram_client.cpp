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
// last reference goes on that very thread. The name lookup runs on a thread of
// its own that shares only its result slot (NameLookup), since getaddrinfo
// cannot be interrupted.
//
// Writes: at most one message is being written (Beast allows one write at a
// time) and at most max_waiting_messages wait behind it. send() waits a little
// for room and then refuses, so when the service stops reading, audio backs up
// into the session's bounded queue instead of piling up here. The message
// being written is owned by the receiving thread until its completion handler
// has run: Beast reads it in pieces for as long as the write lasts.
//
// Closing, from the moment finish() is called: audio still waiting is
// dropped, the close-stream message goes out as soon as the write in flight
// is done, then the pause, then the closing handshake. All of it is bounded by
// one deadline (pause + closing limit); past it the socket is shut down hard,
// which ends every pending operation and so the receiving thread. A close that
// the client starts itself (an unreadable message) gets the closing limit.

#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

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
using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<tcp::endpoint>;

constexpr auto open_time_limit = std::chrono::seconds(10);    // lookup + connect + TLS + handshake
constexpr auto close_pause = std::chrono::milliseconds(500);  // after the close-stream message
constexpr auto close_time_limit = std::chrono::seconds(10);   // closing handshake
constexpr std::size_t max_waiting_messages = 2;               // behind the one being written
constexpr auto room_wait = std::chrono::seconds(1);           // how long send() waits for room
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

// A name lookup that a deadline can give up on. The lookup thread shares only
// this object with the caller, so it may finish at any time later, after the
// connection, the session or the whole client have gone.
class NameLookup {
public:
    // The addresses of host:port, or none when the lookup failed or did not
    // answer by `deadline`.
    static std::optional<Endpoints> resolve(const std::string& host, const std::string& port,
                                            Clock::time_point deadline) {
        auto lookup = std::make_shared<NameLookup>(host, port);
        std::thread([lookup] {
            set_current_thread_name("speech_lookup");
            Endpoints found = look_up(lookup->host_, lookup->port_);
            std::lock_guard lock(lookup->mutex_);
            lookup->endpoints_ = std::move(found);
            lookup->done_ = true;
            lookup->answered_.notify_all();
        }).detach();
        std::unique_lock lock(lookup->mutex_);
        if (!lookup->answered_.wait_until(lock, deadline, [&] { return lookup->done_; })) return std::nullopt;
        if (lookup->endpoints_.empty()) return std::nullopt;
        return std::move(lookup->endpoints_);
    }

    NameLookup(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}

private:
    // As Asio's resolver asks: any address family, TCP, no flags.
    static Endpoints look_up(const std::string& host, const std::string& port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* results = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &results) != 0) return {};
        Endpoints endpoints;
        for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
            if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
                entry->ai_addrlen > sizeof(sockaddr_storage)) {
                continue;
            }
            tcp::endpoint endpoint;
            std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
            endpoint.resize(entry->ai_addrlen);
            endpoints.push_back(endpoint);
        }
        freeaddrinfo(results);
        return endpoints;
    }

    const std::string host_;
    const std::string port_;
    std::mutex mutex_;
    std::condition_variable answered_;
    bool done_ = false;
    Endpoints endpoints_;
};

enum class State {
    idle,       // not started
    opening,    // lookup, connect, TLS and opening handshake under way
    open,       // sending and delivering
    finishing,  // close-stream message and pause: no sends, results still delivered
    closing,    // closing handshake: nothing sent or delivered
    closed,     // the receiving thread has nothing left to do
};

class LiveSocket : public std::enable_shared_from_this<LiveSocket> {
public:
    LiveSocket(ServiceAddress address, std::string api_key)
        : address_(std::move(address)),
          api_key_(std::move(api_key)),
          io_(1),
          tls_(make_tls_context()),
          ws_(io_, tls_),
          open_deadline_(io_),
          pause_timer_(io_),
          close_deadline_(io_) {
        ws_.read_message_max(max_live_message_bytes);
    }

    const ServiceAddress& address() const { return address_; }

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

    // The opening ended before the receiving thread was needed.
    void opening_failed() { set_state(State::closed); }

    // Queues the opening to `endpoints`; `opened` gets the outcome. The caller runs the loop.
    void open(const LiveOptions& options, Endpoints endpoints, Clock::time_point deadline,
              std::promise<bool> opened, LiveConnection& owner) {
        opened_ = std::move(opened);
        owner_ = &owner;
        target_ = listen_target(address_, options);
        net::post(io_,
                  [this, endpoints = std::move(endpoints), deadline] { do_connect(endpoints, deadline); });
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

    // Queues one binary message, waiting at most room_wait for room behind
    // the write in flight.
    bool send(std::string_view bytes) {
        std::unique_lock lock(mutex_);
        room_.wait_for(lock, room_wait,
                       [this] { return state_ != State::open || waiting_.size() < max_waiting_messages; });
        if (state_ != State::open || waiting_.size() >= max_waiting_messages) return false;
        waiting_.emplace_back(bytes);
        if (!writer_awake_) {
            writer_awake_ = true;
            net::post(io_, [this] { write_next(); });
        }
        return true;
    }

    // True when the close-stream sequence was started.
    bool begin_finish() {
        const auto deadline = Clock::now() + close_pause + close_time_limit;
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::open) return false;
            state_ = State::finishing;
            waiting_.clear();  // the close goes next; audio not yet written is dropped
            net::post(io_, [this, deadline] { on_finish(deadline); });
        }
        room_.notify_all();
        return true;
    }

    // Tears the connection down at once (the owner is going away unfinished).
    void abort() {
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::idle || state_ == State::closed) return;
            owner_gone_ = true;
            net::post(io_, [this] { shut_down(); });
        }
        room_.notify_all();
    }

private:
    // With SSL_CERT_FILE set, that file is the whole trust store; otherwise
    // the system's. A file that cannot be read leaves the store empty: every
    // opening then fails verification.
    static ssl::context make_tls_context() {
        ssl::context context(ssl::context::tls_client);
        context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        context.set_verify_mode(ssl::verify_peer);
        const char* ca_file = std::getenv("SSL_CERT_FILE");
        if (ca_file != nullptr && *ca_file != '\0') {
            error_code ignored;
            context.load_verify_file(ca_file, ignored);
        } else {
            context.set_default_verify_paths();
        }
        return context;
    }

    State state() {
        std::lock_guard lock(mutex_);
        return state_;
    }

    void set_state(State state) {
        {
            std::lock_guard lock(mutex_);
            state_ = state;
            if (state != State::open) waiting_.clear();
        }
        room_.notify_all();
    }

    void close_socket() {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // --- opening -------------------------------------------------------------

    void do_connect(const Endpoints& endpoints, Clock::time_point deadline) {
        open_deadline_.expires_at(deadline);
        open_deadline_.async_wait([this](error_code ec) {
            if (ec || state() != State::opening) return;
            open_timed_out_ = true;
            close_socket();
        });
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
        close_socket();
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
        // Errors include a message over max_live_message_bytes, which Beast
        // refuses (close code 1009) without gathering it.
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
        // The closing handshake reads the rest itself.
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
        pause_timer_.cancel();
        if (close_in_flight_) return;  // it ends by itself, or at the close deadline
        close_deadline_.cancel();
        close_socket();  // ends a write still in flight
    }

    // Past the close deadline, or the owner is gone: ends every pending
    // operation at once; their handlers run with an error and the loop ends.
    void shut_down() {
        set_state(State::closed);
        open_deadline_.cancel();
        pause_timer_.cancel();
        close_deadline_.cancel();
        close_socket();
    }

    // --- sending -------------------------------------------------------------

    // Starts the next write-like operation unless one is in flight: the
    // closing handshake first, then the close-stream message, then audio.
    void write_next() {
        if (writing_) return;  // its completion comes back here
        if (close_due_) {
            close_due_ = false;
            return do_close();
        }
        if (close_stream_due_) {
            close_stream_due_ = false;
            return write(false, std::string(close_stream_message));
        }
        std::string next;
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::open || waiting_.empty()) {
                writer_awake_ = false;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        room_.notify_one();
        write(true, std::move(next));
    }

    void write(bool binary, std::string bytes) {
        writing_ = true;
        in_flight_ = std::move(bytes);
        in_flight_is_close_stream_ = !binary;
        ws_.binary(binary);
        ws_.async_write(net::buffer(in_flight_), [this](error_code ec, std::size_t) { on_written(ec); });
    }

    void on_written(error_code ec) {
        writing_ = false;
        std::string().swap(in_flight_);  // Beast is done with it only now
        if (ec) return connection_ended();
        if (in_flight_is_close_stream_ && state() == State::finishing) start_pause();
        write_next();
    }

    // --- closing -------------------------------------------------------------

    void on_finish(Clock::time_point deadline) {
        if (state() != State::finishing) return;  // ended or closing meanwhile
        arm_close_deadline(deadline);
        close_stream_due_ = true;
        write_next();
    }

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
            waiting_.clear();
        }
        room_.notify_all();
        if (!close_deadline_armed_) arm_close_deadline(Clock::now() + close_time_limit);
        close_code_ = code;
        close_stream_due_ = false;
        close_due_ = true;
        write_next();  // Beast allows one write-like operation at a time: after the one in flight
    }

    void arm_close_deadline(Clock::time_point deadline) {
        close_deadline_armed_ = true;
        close_deadline_.expires_at(deadline);
        close_deadline_.async_wait([this](error_code ec) {
            if (!ec) shut_down();
        });
    }

    void do_close() {
        writing_ = true;
        close_in_flight_ = true;
        ws_.async_close(close_code_, [this](error_code) {
            writing_ = false;
            close_in_flight_ = false;
            connection_ended();
        });
    }

    const ServiceAddress address_;
    const std::string api_key_;
    net::io_context io_;
    ssl::context tls_;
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
    std::string in_flight_;  // the message being written
    bool in_flight_is_close_stream_ = false;
    bool writing_ = false;  // a write or the closing handshake is in flight
    bool close_stream_due_ = false;
    bool close_due_ = false;
    bool close_in_flight_ = false;
    bool close_deadline_armed_ = false;
    websocket::close_code close_code_ = websocket::close_code::normal;

    std::mutex mutex_;              // guards the members below; other threads post only under it
    std::condition_variable room_;  // waiting_ got shorter, or the state changed
    State state_ = State::idle;
    std::deque<std::string> waiting_;  // audio behind the write in flight
    bool writer_awake_ = false;        // the receiving thread will look at waiting_ again by itself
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
        const auto deadline = Clock::now() + open_time_limit;
        if (!socket_->begin_opening()) return false;
        try {
            auto endpoints = NameLookup::resolve(socket_->address().host, socket_->address().port, deadline);
            if (!endpoints) {
                socket_->opening_failed();
                return false;
            }
            std::promise<bool> opened;
            auto outcome = opened.get_future();
            socket_->open(options, std::move(*endpoints), deadline, std::move(opened), *this);
            receiver_ = std::thread([socket = socket_] {
                set_current_thread_name("speech_receive");
                socket->run();
            });
            const bool is_open = outcome.get();
            if (!is_open) receiver_.join();  // nothing is left for it to do
            return is_open;
        } catch (...) {
            if (!receiver_.joinable()) socket_->opening_failed();
            throw;
        }
    }

    bool send(std::string_view bytes) override { return socket_->send(bytes); }

    void finish() override {
        socket_->begin_finish();
        // The thread ends after the pause and the closing handshake, at the
        // close deadline at the latest, or at once when the connection had
        // already ended.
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
