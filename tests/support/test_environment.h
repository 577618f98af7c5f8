#pragma once
// Where the test command put what the tests share.

#include <string>

namespace vorrelin::testing {

// Folder with the test CA and server certificates made by tests/tls/make-test-ca.sh
// (VORRELIN_TEST_CA_DIR). Files: ca.pem (trusted test CA), server.pem and
// server.key (for "localhost" and 127.0.0.1, signed by ca.pem), untrusted-ca.pem,
// untrusted-server.pem and untrusted-server.key (signed by a CA no test trusts),
// wrong-host-server.pem and wrong-host-server.key (signed by ca.pem, for another host).
std::string test_ca_dir();
std::string test_ca_file(const std::string& name);

// The Python that has Debian's python3-* modules.
std::string system_python();

// A file below the source tree, e.g. source_path("tests/fakes/x.py").
std::string source_path(const std::string& relative);

// Skips the current test with a reason when `variable` is unset.
bool have_environment(const char* variable);

}  // namespace vorrelin::testing
