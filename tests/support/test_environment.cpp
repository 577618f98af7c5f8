/*
 * Finds shared test files from an environment variable, set at run time, and the
 * VORRELIN_SOURCE_DIR macro, fixed at build time.
 */
#include "tests/support/test_environment.h"

#include <cstdlib>
#include <stdexcept>

namespace vorrelin::testing {

std::string test_ca_dir() {
    const char* dir = std::getenv("VORRELIN_TEST_CA_DIR");
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error("VORRELIN_TEST_CA_DIR is not set: run the tests through scripts/test.sh");
    }
    return dir;
}

std::string test_ca_file(const std::string& name) { return test_ca_dir() + "/" + name; }

std::string system_python() { return "/usr/bin/python3"; }

std::string source_path(const std::string& relative) {
    return std::string(VORRELIN_SOURCE_DIR) + "/" + relative;
}

// An empty value counts as unset. This only answers; acting on false is up to the calling test.
bool have_environment(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

}  // namespace vorrelin::testing
