/*
 * Drives one Tcl/Tk interpreter from C++. A command's words become Tcl objects, go through a
 * single evaluation path, and the result is copied back as UTF-8 or thrown as Error. C++ callbacks
 * enter Tcl as registered commands or as one-shot timers, and what a callback throws is caught
 * before it can reach Tcl's C frames. New Tcl objects start without an owner and results belong to
 * the interpreter, so small holder classes keep references across steps that may fail or replace
 * the result. Commands, variables and timers draw their numbers from one counter.
 */
#include "window/tk/interp.h"

#include <tcl.h>
#include <tk.h>

#include <limits>
#include <mutex>

#include "common/unicode_text.h"

namespace vorrelin::tk {

namespace {

// Holds a reference to each object for the span of one call.
class ObjRefs {
public:
    ObjRefs() = default;
    ObjRefs(const ObjRefs&) = delete;
    ObjRefs& operator=(const ObjRefs&) = delete;
    ~ObjRefs() {
        for (Tcl_Obj* obj : objs_) Tcl_DecrRefCount(obj);
    }
    void add(Tcl_Obj* obj) {
        // A new object arrives with count 0, so this makes the holder an owner; the destructor's
        // decrement then frees the object unless Tcl has kept a reference of its own.
        Tcl_IncrRefCount(obj);
        objs_.push_back(obj);
    }
    Tcl_Obj* const* data() const { return objs_.data(); }
    int size() const { return static_cast<int>(objs_.size()); }

private:
    std::vector<Tcl_Obj*> objs_;
};

// A Tcl_DString that frees itself.
class DString {
public:
    DString() { Tcl_DStringInit(&value_); }
    ~DString() { Tcl_DStringFree(&value_); }
    DString(const DString&) = delete;
    DString& operator=(const DString&) = delete;
    Tcl_DString* get() { return &value_; }
    const char* data() { return Tcl_DStringValue(&value_); }
    int size() { return Tcl_DStringLength(&value_); }

private:
    Tcl_DString value_;
};

// Tcl takes lengths as int. A larger size would turn negative, and Tcl reads a negative length as
// "up to the first zero byte".
int length_for_tcl(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw Error("a text too long for Tcl");
    return static_cast<int>(size);
}

// Printable ASCII and the control characters other than U+0000 read the
// same in UTF-8 and in Tcl's form, so they need no conversion.
bool same_in_both_forms(const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // Every byte of a longer UTF-8 sequence is 0x80 or above, so "é" (C3 A9) fails at its
        // first byte. Tcl's two-byte form of U+0000 (C0 80) fails the same way.
        if (byte == 0 || byte >= 0x80) return false;
    }
    return true;
}

// The object comes back with reference count 0: the caller must take a reference or hand it to Tcl
// at once. Empty text counts as the same in both forms and skips the conversion.
Tcl_Obj* new_text_obj(Tcl_Encoding utf8, std::string_view text) {
    const int size = length_for_tcl(text.size());
    if (same_in_both_forms(text.data(), text.size())) return Tcl_NewStringObj(text.data(), size);
    DString tcl_form;
    Tcl_ExternalToUtfDString(utf8, text.data(), size, tcl_form.get());
    return Tcl_NewStringObj(tcl_form.data(), tcl_form.size());
}

// The way back from new_text_obj. C0 80 becomes a single zero byte here, so the text may contain
// zeros and its length has to travel with it.
std::string utf8_of(Tcl_Encoding utf8, const char* bytes, int size) {
    if (same_in_both_forms(bytes, static_cast<std::size_t>(size))) return std::string(bytes, size);
    DString external;
    Tcl_UtfToExternalDString(utf8, bytes, size, external.get());
    // Half of a surrogate pair (a Tcl string cut between the two) passes the
    // conversion unchanged, and is no UTF-8.
    return with_invalid_utf8_replaced(
        std::string_view(external.data(), static_cast<std::size_t>(external.size())));
}

std::string text_of(Tcl_Encoding utf8, Tcl_Obj* obj) {
    int size = 0;
    // The bytes belong to `obj`; they are copied into a std::string before anything can change or
    // free it.
    const char* bytes = Tcl_GetStringFromObj(obj, &size);
    return utf8_of(utf8, bytes, size);
}

std::string result_text(Tcl_Interp* interp, Tcl_Encoding utf8) {
    return text_of(utf8, Tcl_GetObjResult(interp));
}

// What a registered command owns. Tcl frees it once the command is deleted
// and no call of it is running any more (Tcl_Preserve / Tcl_EventuallyFree).
struct CommandData {
    Interp::Command callback;
    Tcl_Encoding utf8;
};

// Keeps a command's data alive for the span of one call.
class Preserved {
public:
    explicit Preserved(ClientData data) : data_(data) { Tcl_Preserve(data_); }
    ~Preserved() { Tcl_Release(data_); }
    Preserved(const Preserved&) = delete;
    Preserved& operator=(const Preserved&) = delete;

private:
    ClientData data_;
};

int run_command(ClientData client_data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    // The callback may delete this very command. Holding the data first makes release_command_data
    // put off the deletion until `keep` is destroyed, after the last use of `data`.
    const Preserved keep(client_data);
    auto* data = static_cast<CommandData*>(client_data);
    const Tcl_Encoding utf8 = data->utf8;
    try {
        Interp::Arguments args;
        args.reserve(objc > 1 ? objc - 1 : 0);
        // objv[0] is the command's own name, so a call with objc = 3 passes two arguments.
        for (int i = 1; i < objc; ++i) args.push_back(text_of(utf8, objv[i]));
        data->callback(args);
        return TCL_OK;
    } catch (const std::exception& error) {
        // Converting the message can throw too, for instance when memory runs out. The fixed ASCII
        // text needs no conversion, so the error still reaches Tcl as an ordinary result.
        try {
            Tcl_SetObjResult(interp, new_text_obj(utf8, error.what()));
        } catch (...) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("unknown error", -1));
        }
    } catch (...) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("unknown error", -1));
    }
    return TCL_ERROR;
}

void free_command_data(char* block) {
    delete reinterpret_cast<CommandData*>(block);
}

// Tcl calls this when the command is deleted, by name or together with the interpreter. The block
// is freed at once unless a running call still preserves it.
void release_command_data(ClientData client_data) {
    Tcl_EventuallyFree(client_data, free_command_data);
}

// Background errors (a failing button command or binding) show nothing.
int ignore_background_error(ClientData, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
    Tcl_ResetResult(interp);
    // TCL_OK counts the error as handled; an error returned from here would itself be reported.
    return TCL_OK;
}

}  // namespace

// Flags were stored as the integers 1 and 0, so they take the integer branch. A list calls this
// method again for each element, which lets lists nest.
Tcl_Obj* Word::to_obj(Tcl_Encoding utf8) const {
    if (const auto* text = std::get_if<std::string>(&value_)) return new_text_obj(utf8, *text);
    if (const auto* number = std::get_if<std::int64_t>(&value_)) return Tcl_NewWideIntObj(*number);
    if (const auto* number = std::get_if<double>(&value_)) return Tcl_NewDoubleObj(*number);
    // Held while the others are made, so that none is lost when one fails.
    ObjRefs elements;
    for (const Word& word : std::get<std::vector<Word>>(value_)) elements.add(word.to_obj(utf8));
    // The list takes its own reference to each element, so they survive when `elements` drops its
    // references on return.
    return Tcl_NewListObj(elements.size(), elements.data());
}

// Owned by `timers_`, while Tcl holds only a raw pointer to it. An entry may therefore be
// destroyed only after its Tcl handler has fired or been deleted.
struct Interp::Timer {
    Interp* owner;
    std::uint64_t id;
    std::chrono::milliseconds delay;
    Tcl_TimerToken token = nullptr;
    std::function<void()> callback;
};

Interp::Interp() : owner_(std::this_thread::get_id()) {
    static std::once_flag found;
    // Tcl_FindExecutable sets up the library and must come before the encoding lookup and the
    // first interpreter. Once per process is enough.
    std::call_once(found, [] { Tcl_FindExecutable(nullptr); });
    // Tcl's own utf-8 encoding, looked up once and kept for the process, as
    // Tcl keeps its built-in encodings anyway.
    static const Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    if (utf8 == nullptr) throw Error("Tcl has no utf-8 encoding");
    utf8_ = utf8;
    interp_ = Tcl_CreateInterp();
    if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
        // The message is copied first, because the result object goes with the interpreter.
        std::string message = result_text(interp_, utf8_);
        Tcl_DeleteInterp(interp_);
        throw Error(message);
    }
    Tcl_CreateObjCommand(interp_, "::vorrelin_ignore_error", ignore_background_error, nullptr, nullptr);
    // A constructor that throws never runs the destructor, so the interpreter has to be deleted
    // here.
    try {
        call({"rename", "send", ""});
        call({"interp", "bgerror", "", "::vorrelin_ignore_error"});
    } catch (...) {
        Tcl_DeleteInterp(interp_);
        throw;
    }
}

Interp::~Interp() {
    // Timer handlers belong to the thread's event loop, not to the interpreter. Left armed, they
    // would fire with pointers to freed timers.
    for (auto& [id, timer] : timers_) Tcl_DeleteTimerHandler(timer->token);
    timers_.clear();
    Tcl_DeleteInterp(interp_);
}

void Interp::check_thread() const {
    if (!on_interface_thread()) throw WrongThread();
}

// The returned object belongs to the interpreter and lasts only until the next command replaces
// the result: copy it or take a reference at once.
Tcl_Obj* Interp::eval(const std::vector<Word>& words) {
    check_thread();
    ObjRefs objv;
    for (const Word& word : words) objv.add(word.to_obj(utf8_));
    // The global flag makes variable names resolve at global level even when a callback calls this
    // from inside a Tcl procedure.
    if (Tcl_EvalObjv(interp_, objv.size(), objv.data(), TCL_EVAL_DIRECT | TCL_EVAL_GLOBAL) != TCL_OK)
        throw Error(result_text(interp_, utf8_));
    return Tcl_GetObjResult(interp_);
}

std::string Interp::call(const std::vector<Word>& words) {
    return text_of(utf8_, eval(words));
}

std::vector<std::string> Interp::call_list(const std::vector<Word>& words) {
    Tcl_Obj* result = eval(words);
    // A failed list parse below puts an error message into the interpreter's result. Without this
    // reference that would free `result` while it is still in use; `elements` also points into it.
    Tcl_IncrRefCount(result);
    int count = 0;
    Tcl_Obj** elements = nullptr;
    std::vector<std::string> items;
    if (Tcl_ListObjGetElements(interp_, result, &count, &elements) == TCL_OK) {
        try {
            for (int i = 0; i < count; ++i) items.push_back(text_of(utf8_, elements[i]));
        } catch (...) {
            Tcl_DecrRefCount(result);
            throw;
        }
        Tcl_DecrRefCount(result);
        return items;
    }
    // The interpreter's result is now the parse error, a different object, so it can still be read
    // after this.
    Tcl_DecrRefCount(result);
    throw Error(result_text(interp_, utf8_));
}

// The counter only grows, and timers use it as well, so numbers may skip. With the counter at 0,
// the hint "bool" gives "::vorrelin_bool1".
std::string Interp::unique_name(std::string_view hint) {
    check_thread();
    return "::vorrelin_" + std::string(hint) + std::to_string(++next_id_);
}

std::string Interp::command(std::string_view hint, Command callback) {
    std::string name = unique_name(hint);
    auto data = std::make_unique<CommandData>(CommandData{std::move(callback), utf8_});
    // Ownership passes to Tcl here; release_command_data gives the block back when the command is
    // deleted.
    Tcl_CreateObjCommand(interp_, name.c_str(), run_command, data.release(), release_command_data);
    return name;
}

void Interp::delete_command(const std::string& name) {
    check_thread();
    // For a name that no longer exists Tcl returns -1, which is ignored, so a second deletion does
    // nothing.
    Tcl_DeleteCommand(interp_, name.c_str());
}

// Converts twice, from UTF-8 to Tcl's form and from there to the system encoding. Under Latin-1,
// "é" goes in as C3 A9 and comes out as E9.
std::string Interp::native_file_name(const std::string& path) {
    check_thread();
    ObjRefs tcl_form;
    Tcl_Obj* obj = new_text_obj(utf8_, path);
    tcl_form.add(obj);
    int size = 0;
    const char* bytes = Tcl_GetStringFromObj(obj, &size);
    DString native;
    Tcl_UtfToExternalDString(nullptr, bytes, size, native.get());  // the system encoding
    return std::string(native.data(), static_cast<std::size_t>(native.size()));
}

void Interp::after(std::chrono::milliseconds delay, std::function<void()> callback) {
    check_thread();
    auto timer = std::make_unique<Timer>(Timer{this, ++next_id_, delay, nullptr, std::move(callback)});
    Timer* raw = timer.get();
    // A negative delay is armed as 0, while Timer::delay keeps the value that was asked for.
    const auto delay_ms = static_cast<int>(delay.count() < 0 ? 0 : delay.count());
    raw->token = Tcl_CreateTimerHandler(delay_ms, fire_timer, raw);
    timers_.emplace(raw->id, std::move(timer));
}

void Interp::fire_timer(void* client_data) {
    auto* raw = static_cast<Timer*>(client_data);
    Interp* self = raw->owner;
    // Taking the timer out of the map first means it no longer counts as pending, and the callback
    // can call cancel_timers or `after` without destroying the function that is running.
    auto node = self->timers_.extract(raw->id);
    if (node.empty()) return;
    std::unique_ptr<Timer> timer = std::move(node.mapped());
    if (!self->alive()) return;
    try {
        timer->callback();
    } catch (...) {
        // A failing timer callback stops there, silently; it has not re-armed itself.
    }
}

void Interp::cancel_timers() {
    check_thread();
    for (auto& [id, timer] : timers_) Tcl_DeleteTimerHandler(timer->token);
    timers_.clear();
}

std::vector<std::chrono::milliseconds> Interp::pending_timer_delays() const {
    check_thread();
    std::vector<std::chrono::milliseconds> delays;
    // The map is sorted by id and ids only grow, so this is the arming order. The values are the
    // full delays asked for, not the time left.
    for (const auto& [id, timer] : timers_) delays.push_back(timer->delay);
    return delays;
}

void Interp::set_var(const std::string& name, const Word& value) {
    check_thread();
    // Holds the new object through the call, so that it has an owner whether or not Tcl accepts
    // the value.
    ObjRefs objs;
    Tcl_Obj* obj = value.to_obj(utf8_);
    objs.add(obj);
    if (Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, obj, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr)
        throw Error(result_text(interp_, utf8_));
}

std::string Interp::get_var(const std::string& name) {
    check_thread();
    Tcl_Obj* value = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    if (value == nullptr) throw Error(result_text(interp_, utf8_));
    return text_of(utf8_, value);
}

bool Interp::get_bool_var(const std::string& name) {
    check_thread();
    Tcl_Obj* value = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    int flag = 0;
    // A missing variable and a value that is no boolean both leave their message in the
    // interpreter's result. Besides 1 and 0, Tcl accepts words such as "yes" and "off".
    if (value == nullptr || Tcl_GetBooleanFromObj(interp_, value, &flag) != TCL_OK)
        throw Error(result_text(interp_, utf8_));
    return flag != 0;
}

bool Interp::alive() {
    check_thread();
    return Tcl_FindCommand(interp_, ".", nullptr, TCL_GLOBAL_ONLY) != nullptr &&
           Tk_MainWindow(interp_) != nullptr;
}

// Each pass sleeps until an event has been served and then tests the window again, so the event
// that destroys the window also ends the loop.
void Interp::run_event_loop() {
    check_thread();
    while (Tk_GetNumMainWindows() > 0 && alive()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

void Interp::run_events_for(std::chrono::milliseconds duration) {
    check_thread();
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // The body runs before the deadline is tested, so even a zero duration serves what is ready
    // once. The short sleep keeps the loop from spinning.
    do {
        while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
}

// Writing the value at once creates the Tcl variable; reading it before that would throw.
BooleanVar::BooleanVar(Interp& interp, bool value) : interp_(interp), name_(interp.unique_name("bool")) {
    set(value);
}

bool BooleanVar::get() {
    return interp_.get_bool_var(name_);
}

void BooleanVar::set(bool value) {
    interp_.set_var(name_, value);
}

StringVar::StringVar(Interp& interp, const std::string& value)
    : interp_(interp), name_(interp.unique_name("text")) {
    set(value);
}

std::string StringVar::get() {
    return interp_.get_var(name_);
}

void StringVar::set(const std::string& value) {
    interp_.set_var(name_, value);
}

}  // namespace vorrelin::tk
