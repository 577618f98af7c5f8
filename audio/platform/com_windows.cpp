// Windows: the audio endpoints are COM objects, so each thread that lists or
// opens devices initialises COM for itself.
#ifdef _WIN32
#include <objbase.h>

#include <stdexcept>

#include "audio/platform/com.h"

namespace vorrelin::platform {

void com_initialize() {
    const HRESULT result = CoInitialize(nullptr);
    if (FAILED(result)) throw std::runtime_error("CoInitialize failed");
}

void com_uninitialize() {
    CoUninitialize();
}

}  // namespace vorrelin::platform
#endif
