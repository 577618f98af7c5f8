// Résumé upload, the auto-answer switch's status text, the About box, and
// what every dialog of the window shares.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "window/vorrelin_gui.h"

namespace vorrelin {

namespace {

// Closes the descriptor it holds.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::system_error file_error(int error, const std::string& path) {
    return std::system_error(error, std::generic_category(), "'" + path + "'");
}

// `native_path` is opened; `path`, its UTF-8 form, names it in errors.
std::string read_whole_file(const std::string& native_path, const std::string& path) {
    const FileDescriptor file(::open(native_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw file_error(errno, path);
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            throw file_error(errno, path);
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

// Offset of the first byte that starts no valid UTF-8 sequence (overlong
// forms, surrogates and values past U+10FFFF included), or npos.
std::size_t first_invalid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = 0;
        unsigned char low = 0x80;  // bounds of the second byte
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return at;
        }
        if (at + length > text.size()) return at;
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if (i == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) return at;
        }
        at += length;
    }
    return std::string_view::npos;
}

// "\r\n" and a lone "\r" each become "\n"; nothing else changes.
std::string with_single_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The whole file as UTF-8 text with single-newline line ends; throws when it
// cannot be read or is not valid UTF-8.
std::string read_text_file(const std::string& native_path, const std::string& path) {
    const std::string content = read_whole_file(native_path, path);
    if (const std::size_t bad = first_invalid_utf8(content); bad != std::string_view::npos) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(content[bad]));
        throw std::runtime_error("'" + path + "' is not valid UTF-8: byte " + byte + " at offset " +
                                 std::to_string(bad));
    }
    return with_single_newlines(content);
}

// The path without its folders, either kind of slash.
std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string VorrelinGUI::_new_dialog_path(const std::string& hint) {
    for (int n = 1;; ++n) {
        std::string path = "." + hint + std::to_string(n);
        if (root("winfo", "exists", path) == "0") return path;
    }
}

std::string VorrelinGUI::_close_dialog_command() {
    if (close_dialog_command.empty()) {
        close_dialog_command = _command(
            "close_dialog", [this](const tk::Interp::Arguments& args) { _close_dialog(args.at(0)); });
    }
    return close_dialog_command;
}

void VorrelinGUI::_close_dialog(const std::string& dialog) {
    root("destroy", dialog);
}

void VorrelinGUI::upload_resume() {
    const std::string path =
        ask_open_filename ? ask_open_filename()
                          : root("tk_getOpenFile", "-filetypes", tk::List{tk::List{"Text Files", "*.txt"}});
    if (path.empty()) return;
    try {
        // The file system takes the name in the locale's encoding, not in UTF-8.
        resume_text = read_text_file(root.native_file_name(path), path);
        root(resume_label, "configure", "-text", "Resume: " + base_name(path));
    } catch (const std::exception& error) {
        _set_status(std::string("Error loading resume: ") + error.what());
    }
}

void VorrelinGUI::toggle_auto_answer() {
    _set_status(std::string("Status: Auto-Answer ") + (auto_answer_enabled.get() ? "Enabled" : "Disabled"));
}

void VorrelinGUI::show_about() {
    tk::Interp& tk = root;
    const std::string about_window = _new_dialog_path("about");
    tk("toplevel", about_window);
    tk("wm", "title", about_window, "About Vorrelin");
    tk("wm", "geometry", about_window, "300x200");
    tk("wm", "resizable", about_window, false, false);
    tk("wm", "transient", about_window, ".");
    tk("grab", "set", about_window);
    tk(about_window, "configure", "-background", "#1A1A1A");

    const std::string label = about_window + ".text";
    tk("ttk::label", label, "-text",
       "Vorrelin\nInterview Assistant\n\nLive transcript and drafted answers\nfor spoken interviews",
       "-justify", "center");
    tk("pack", label, "-pady", 20);
    const std::string ok = about_window + ".ok";
    tk("ttk::button", ok, "-text", "OK", "-command", tk::List{_close_dialog_command(), about_window});
    tk("pack", ok, "-pady", 10);
}

}  // namespace vorrelin
