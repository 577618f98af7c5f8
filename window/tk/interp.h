#pragma once
// A thin C++ layer over the Tcl/Tk C API.
//
// Every Tk command is called with its words as separate Tcl objects
// (Tcl_EvalObjv), never as a script pasted together from text: transcripts,
// file contents and device names may hold any of Tcl's special characters.
// The interpreter belongs to the thread that created it; every entry point
// checks that and throws WrongThread otherwise.
//
// Text crosses this layer as UTF-8 in both directions. Tcl's own string form
// differs (U+0000 is two bytes, characters beyond U+FFFF are surrogate
// pairs), so every text is converted here, once, on its way in and out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

extern "C" {
typedef struct Tcl_Interp Tcl_Interp;
typedef struct Tcl_Obj Tcl_Obj;
typedef struct Tcl_Encoding_* Tcl_Encoding;
}

namespace vorrelin::tk {

// A Tcl error; what() is the interpreter's result text.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A call from a thread other than the interface thread.
class WrongThread : public std::logic_error {
public:
    WrongThread() : std::logic_error("Tk called off the interface thread") {}
};

class List;

// One word of a command: text, a number, a flag or a list of words.
class Word {
public:
    Word(std::string_view text) : value_(std::string(text)) {}
    Word(const char* text) : value_(std::string(text)) {}
    Word(const std::string& text) : value_(text) {}
    Word(int number) : value_(static_cast<std::int64_t>(number)) {}
    Word(double number) : value_(number) {}
    Word(bool flag) : value_(static_cast<std::int64_t>(flag ? 1 : 0)) {}
    Word(const List& list);

private:
    friend class Interp;
    // A new Tcl object holding this word (reference count 0); text is
    // converted from UTF-8 with `utf8`.
    Tcl_Obj* to_obj(Tcl_Encoding utf8) const;

    std::variant<std::string, std::int64_t, double, std::vector<Word>> value_;
};

// A Tcl list built from words, e.g. a font {"Segoe UI" 10} or a -values list.
class List {
public:
    List(std::initializer_list<Word> words) : words_(words) {}
    explicit List(std::vector<Word> words) : words_(std::move(words)) {}
    const std::vector<Word>& words() const { return words_; }

private:
    std::vector<Word> words_;
};

inline Word::Word(const List& list) : value_(list.words()) {}

class Interp {
public:
    // Words passed to a command callback after its name.
    using Arguments = std::vector<std::string>;
    using Command = std::function<void(const Arguments& args)>;

    // Creates the interpreter and Tk on the calling thread, which becomes the
    // interface thread. Tk's `send` command is removed at once, so that no
    // other client of the display can run code in this process. Throws Error
    // when Tcl or Tk cannot start (for instance without a display).
    Interp();
    ~Interp();
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;

    // Runs one Tk command; returns its result text; throws Error on failure.
    std::string call(const std::vector<Word>& words);
    template <typename... Words>
    std::string operator()(Words&&... words) {
        return call({Word(std::forward<Words>(words))...});
    }

    // The result of a command split as a Tcl list.
    std::vector<std::string> call_list(const std::vector<Word>& words);

    // Registers `command` under a fresh name (starting with `hint`) and returns
    // the name, for -command options and bindings. An exception thrown by the
    // callback becomes a Tcl error of that command. The callback may delete its
    // own command (or the object that registered it): it is freed only once
    // the call has returned.
    std::string command(std::string_view hint, Command command);

    // Removes a command registered with command(); calling it is then an error.
    void delete_command(const std::string& name);

    // A file name as a Tk command returns it (tk_getOpenFile, glob), in the
    // form the file system takes: the bytes of the system encoding, which
    // differ from UTF-8 under a non-UTF-8 locale.
    std::string native_file_name(const std::string& path);

    // Runs `callback` once on the event loop after `delay`. An exception thrown
    // by it is dropped. Callbacks never run once the main window is gone.
    void after(std::chrono::milliseconds delay, std::function<void()> callback);

    // Drops every pending `after` callback.
    void cancel_timers();
    // The delays of the pending `after` callbacks, in the order they were armed.
    std::vector<std::chrono::milliseconds> pending_timer_delays() const;

    // Global variables, read and written as text.
    void set_var(const std::string& name, const Word& value);
    std::string get_var(const std::string& name);
    bool get_bool_var(const std::string& name);

    // A name no other variable of this interpreter uses.
    std::string unique_name(std::string_view hint);

    // True while the main window "." exists.
    bool alive();

    // Serves events until the main window is destroyed.
    void run_event_loop();
    // Serves the events that are ready, for about `duration` (tests).
    void run_events_for(std::chrono::milliseconds duration);

    bool on_interface_thread() const { return std::this_thread::get_id() == owner_; }

private:
    struct Timer;
    static void fire_timer(void* client_data);
    void check_thread() const;
    Tcl_Obj* eval(const std::vector<Word>& words);

    std::thread::id owner_;
    Tcl_Interp* interp_ = nullptr;
    Tcl_Encoding utf8_ = nullptr;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::unique_ptr<Timer>> timers_;
};

// A Tcl variable holding a boolean, as a check button's -variable.
class BooleanVar {
public:
    BooleanVar(Interp& interp, bool value);
    const std::string& name() const { return name_; }
    bool get();
    void set(bool value);

private:
    Interp& interp_;
    std::string name_;
};

// A Tcl variable holding text, as a combo box's -textvariable.
class StringVar {
public:
    StringVar(Interp& interp, const std::string& value);
    const std::string& name() const { return name_; }
    std::string get();
    void set(const std::string& value);

private:
    Interp& interp_;
    std::string name_;
};

}  // namespace vorrelin::tk
