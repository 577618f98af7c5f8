/*
 * Runs a function inside fresh Linux namespaces and builds a certificate folder for use there.
 * Both run_ functions hand on_own_thread a setup step, which reports a refusal as text, and a
 * body, which runs only when that text is empty. Setup trouble thus comes back as a return value,
 * while an exception from the body reaches the caller as an exception.
 */
#include "tests/support/namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vorrelin::testing {

namespace {

std::string failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Runs `enter` and then `body` on a thread of their own; `enter` answers why
// it could not make the namespaces, or "" when it did.
std::string on_own_thread(const std::function<std::string()>& enter, const std::function<void()>& body) {
    std::string refusal;
    std::exception_ptr failure;
    // An exception leaving a thread's function would end the process, so it is carried across and
    // rethrown. The join comes before the locals captured by reference go away.
    std::thread([&] {
        try {
            refusal = enter();
            if (refusal.empty()) body();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
    return refusal;
}

// Writes a sysctl of the calling thread's network namespace.
std::string write_sysctl(const std::string& path, const std::string& value) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return failed("open " + path);
    const bool written = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
    return written ? std::string() : failed("write " + path);
}

std::string enter_small_buffer_network() {
    if (unshare(CLONE_NEWNET) != 0) return failed("unshare(CLONE_NEWNET)");
    // Only a handle for the interface requests below; opened after unshare, so that they act on
    // the new namespace.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first, so that the others are kept when these two are added. A new
    // namespace starts with lo down.
    const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    close(fd);
    if (!up) return failed("bringing up lo");
    // The three numbers are minimum, default and maximum; with all equal, the kernel's automatic
    // tuning cannot enlarge the buffers.
    for (const char* name : {"tcp_wmem", "tcp_rmem"}) {
        const std::string error = write_sysctl(std::string("/proc/sys/net/ipv4/") + name, "4096 4096 4096");
        if (!error.empty()) return error;
    }
    return {};
}

}  // namespace

std::string run_in_small_buffer_network(const std::function<void()>& body) {
    return on_own_thread(enter_small_buffer_network, body);
}

std::string run_with_system_ca_directory(const std::string& directory, const std::function<void()>& body) {
    return on_own_thread(
        [&]() -> std::string {
            if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
            // Private, so that the mount below stays in this namespace.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return failed("making / private");
            // Needs no unmount: the mount goes away with the namespace, once the last thread or
            // process in it ends.
            if (mount(directory.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
                return failed("bind mount over /etc/ssl/certs");
            return {};
        },
        body);
}

std::string make_hashed_ca_directory(const std::string& pem) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorrelin-ca-XXXXXX").string();
    // mkdtemp replaces the X's in place, so from here on pattern is the new folder's path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The bundle's name in the system folder, so that a client looking for that file finds it too.
    std::filesystem::copy_file(pem, pattern + "/ca-certificates.crt");
    // Comes after the copy, since it makes hash-named links for the certificates it finds in the
    // folder.
    const std::string rehash = "openssl rehash '" + pattern + "' >/dev/null 2>&1";
    if (std::system(rehash.c_str()) != 0) throw std::runtime_error("openssl rehash failed");
    return pattern;
}

}  // namespace vorrelin::testing
