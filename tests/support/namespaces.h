#pragma once
// Running part of a test in Linux namespaces of its own. Namespaces belong to
// a thread: the body runs on a new thread that enters them, and every thread
// and process it starts shares them; the rest of the test process does not.
// Needs root (CAP_SYS_ADMIN), as the test command runs.

#include <functional>
#include <string>

namespace vorrelin::testing {

// Runs `body` in a new network namespace: only a loopback interface, and TCP
// buffers of 4 KB each way, so that a peer that stops reading blocks its
// writer after a few KB instead of a few MB. Returns an empty text once `body`
// has run, or why the namespace could not be made (nothing ran).
std::string run_in_small_buffer_network(const std::function<void()>& body);

// Runs `body` in a new mount namespace in which `directory` stands in place of
// the system's CA folder (/etc/ssl/certs). Returns as above.
std::string run_with_system_ca_directory(const std::string& directory, const std::function<void()>& body);

// A new folder holding `pem` (one CA certificate) as the system's bundle
// file (ca-certificates.crt) and under its OpenSSL hash name, as a CA folder
// (SSL_CERT_DIR, /etc/ssl/certs) holds it; removed by the caller.
std::string make_hashed_ca_directory(const std::string& pem);

}  // namespace vorrelin::testing
