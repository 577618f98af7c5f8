/*
 * Posts a prompt through libcurl and passes the status, reason phrase and body to the reply
 * reader. Each generate_content call builds its own URL, request body, header list, Reply and
 * Transfer, and curl's callbacks fill the Reply through a raw pointer while perform() blocks.
 * Curl's global set-up has to precede the first handle, so both the factory and the client's
 * constructor ask for it.
 */
#include "answers/gemini_http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "answers/gemini_reply.h"

namespace vorrelin {

namespace {

// curl_global_init is not safe to race with other curl calls; run it once,
// before the first client exists.
void initialise_curl_once() {
    // The static is initialised once even when threads arrive together, and the stored code makes
    // later calls report the same failure.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw std::runtime_error(std::string("cannot initialise the HTTPS library: ") +
                                 curl_easy_strerror(result));
    }
}

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct Reply {
    std::string body;
    std::string reason;  // of the last status line
    bool too_large = false;
};

// Curl takes a return value other than the byte count as a write error and ends the transfer. No
// exception may cross curl's C frames, so a failed allocation is reported that way too.
extern "C" std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& reply = *static_cast<Reply*>(user);
    const std::size_t bytes = size * count;
    // Written as a subtraction because the body never exceeds the limit, so nothing can wrap. With
    // 16,777,000 bytes held of 16,777,216, a further 216 are accepted and 217 are refused.
    if (bytes > max_reply_body_bytes - reply.body.size()) {
        reply.too_large = true;
        return 0;  // aborts the transfer
    }
    try {
        reply.body.append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

// Keeps the reason phrase of the status line: "HTTP/1.1 500 Internal Server Error".
extern "C" std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& reply = *static_cast<Reply*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    // Curl calls this once for each header line. A later status line overwrites the reason, so
    // after an interim response the final one stands.
    if (!line.starts_with("HTTP/")) return bytes;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason starts at 13. A line
    // without a second space, such as "HTTP/1.1 200", gives an empty reason.
    const auto code_start = line.find(' ');
    const auto reason_start =
        code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
    try {
        reply.reason = reason_start == std::string_view::npos ? std::string()
                                                              : std::string(line.substr(reason_start + 1));
    } catch (...) {
        return 0;
    }
    return bytes;
}

// curl's own texts (error buffer, strerror) hold no header, so no key.
class Transfer {
public:
    Transfer() : handle_(curl_easy_init()) {
        if (!handle_) throw std::runtime_error("cannot create an HTTPS request");
        // An empty buffer tells perform() that curl left no text of its own.
        error_[0] = '\0';
        set(CURLOPT_ERRORBUFFER, error_);
    }

    // curl_easy_setopt is variadic and converts nothing, so Value must be exactly the type the
    // option reads: hence the L suffixes and the casts to long and curl_off_t at the calls.
    template <typename Value>
    void set(CURLoption option, Value value) {
        if (const CURLcode code = curl_easy_setopt(handle_.get(), option, value); code != CURLE_OK) {
            throw std::runtime_error(std::string("cannot set up the HTTPS request: ") +
                                     curl_easy_strerror(code));
        }
    }

    void perform(const Reply& reply) {
        const CURLcode code = curl_easy_perform(handle_.get());
        if (code == CURLE_OK) return;
        // The limit can trip in two places: on_body sets the flag while counting, or curl itself
        // stops on CURLOPT_MAXFILESIZE_LARGE.
        if (reply.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            throw std::runtime_error("the reply of the language-model service is larger than " +
                                     std::to_string(max_reply_body_bytes / (1024 * 1024)) + " MiB");
        }
        std::string text = error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(code));
        throw std::runtime_error("the request to the language-model service failed: " + text);
    }

    long status() {
        long status = 0;
        if (const CURLcode code = curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
            code != CURLE_OK) {
            throw std::runtime_error(std::string("cannot read the reply's status: ") +
                                     curl_easy_strerror(code));
        }
        return status;
    }

private:
    EasyHandle handle_;
    // Curl keeps this array's address, so a Transfer must stay where it was constructed.
    char error_[CURL_ERROR_SIZE];
};

HeaderList make_headers(const std::string& api_key) {
    HeaderList headers;
    // "Expect:" without a value removes the header curl may add by itself, so a larger body is not
    // held back waiting for a 100 Continue.
    for (const std::string& line : {std::string("Content-Type: application/json"),
                                    "x-goog-api-key: " + api_key, std::string("Expect:")}) {
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (longer == nullptr) throw std::runtime_error("cannot set up the HTTPS request's headers");
        // Appending to a non-empty list returns the same head pointer. Without the release,
        // reset() would free the list it is about to keep. When the append fails, the old list is
        // still owned and gets freed by the throw.
        headers.release();
        headers.reset(longer);
    }
    return headers;
}

// A variable set to nothing counts as unset. The value is copied because later changes to the
// environment may invalidate the pointer.
std::optional<std::string> ca_file_from_environment() {
    const char* file = std::getenv("SSL_CERT_FILE");
    if (file == nullptr || *file == '\0') return std::nullopt;
    return std::string(file);
}

}  // namespace

GeminiHttpClient::GeminiHttpClient(std::string api_key, ServiceAddress address,
                                   LanguageModelTimeouts timeouts)
    : api_key_(std::move(api_key)),
      base_url_(address.to_string()),
      timeouts_(timeouts),
      ca_file_(ca_file_from_environment()) {
    if (api_key_.empty()) throw std::invalid_argument("the language-model service key is empty");
    // A line break in the key would end its header line early. The cast matters where char is
    // signed: byte 0xC3 would be -61 there and wrongly count as below 0x20.
    for (const char c : api_key_) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            throw std::invalid_argument("the language-model service key holds control characters");
        }
    }
    initialise_curl_once();
}

std::optional<std::string> GeminiHttpClient::generate_content(std::string_view model,
                                                              std::string_view contents) {
    const std::string url = base_url_ + "/v1beta/models/" + std::string(model) + ":generateContent";
    const std::string body = generate_content_request_body(contents);
    const HeaderList headers = make_headers(api_key_);
    Reply reply;

    // Declared after the URL, body, headers and reply, so the handle is cleaned up before them.
    // Curl copies neither the header list nor the POST data and only points at them.
    Transfer transfer;
    transfer.set(CURLOPT_URL, url.c_str());
    transfer.set(CURLOPT_PROTOCOLS_STR, "https");
    // Keeps curl from using signals, which do not mix with a process that has several threads.
    transfer.set(CURLOPT_NOSIGNAL, 1L);
    transfer.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));  // keeps the reason phrase
    transfer.set(CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name.
    transfer.set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file_) {
        // That file replaces the system store: no folder of curl's own beside it.
        transfer.set(CURLOPT_CAINFO, ca_file_->c_str());
        transfer.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    transfer.set(CURLOPT_FRESH_CONNECT, 1L);
    transfer.set(CURLOPT_FORBID_REUSE, 1L);
    transfer.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
    // This limit covers the connection phase too, so the connect timeout is not added to it.
    transfer.set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.whole_request.count()));
    transfer.set(CURLOPT_HTTPHEADER, headers.get());
    transfer.set(CURLOPT_POST, 1L);
    transfer.set(CURLOPT_POSTFIELDS, body.data());
    // With the length given, curl does not look for a terminating zero to find the end of the
    // body.
    transfer.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    transfer.set(CURLOPT_WRITEFUNCTION, &on_body);
    transfer.set(CURLOPT_WRITEDATA, static_cast<void*>(&reply));
    transfer.set(CURLOPT_HEADERFUNCTION, &on_header);
    transfer.set(CURLOPT_HEADERDATA, static_cast<void*>(&reply));
    // Stops a reply whose announced length is already too large; on_body counts the bytes that do
    // arrive.
    transfer.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_reply_body_bytes));

    transfer.perform(reply);
    // Curl counts an HTTP error status as a completed transfer here, so error replies reach the
    // reader with their body.
    return read_generate_content_reply(transfer.status(), reply.reason, reply.body);
}

LanguageModelClientFactory gemini_client_factory(ServiceAddress address) {
    // Initialising here makes a set-up failure show when the factory is made, not at the first
    // key.
    initialise_curl_once();
    return
        [address = std::move(address)](const std::string& api_key) -> std::shared_ptr<LanguageModelClient> {
            return std::make_shared<GeminiHttpClient>(api_key, address);
        };
}

}  // namespace vorrelin
