#pragma once
// Per-thread COM initialisation, which the Windows audio endpoints need before
// devices are listed or opened. Other platforms have no such step.

namespace vorrelin::platform {

// Initialises COM for the calling thread; throws when that fails.
void com_initialize();
// Undoes a successful com_initialize() on the same thread; throws when that fails.
void com_uninitialize();

// COM for the span of a scope: a failure to initialise is swallowed, and only a
// successful initialisation is undone at the end (whose failure is swallowed too).
class ComScope {
public:
    ComScope() noexcept;
    ~ComScope();
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

    bool initialized() const noexcept { return initialized_; }

private:
    bool initialized_ = false;
};

}  // namespace vorrelin::platform
