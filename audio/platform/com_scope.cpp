/*
 * Ties the per-thread initialise and undo calls to a scope, with one flag deciding whether the
 * destructor acts.
 */
#include "audio/platform/com.h"

namespace vorrelin::platform {

ComScope::ComScope() noexcept {
    try {
        com_initialize();
        initialized_ = true;
    } catch (...) {
        initialized_ = false;
    }
}

ComScope::~ComScope() {
    if (!initialized_) return;
    try {
        com_uninitialize();
    } catch (...) {
    }
}

}  // namespace vorrelin::platform
