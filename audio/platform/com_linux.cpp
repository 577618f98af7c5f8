// PulseAudio needs no per-thread set-up: initialising always succeeds.
#include "audio/platform/com.h"

namespace vorrelin::platform {

void com_initialize() {}
void com_uninitialize() {}

}  // namespace vorrelin::platform
