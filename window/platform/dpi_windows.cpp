#include "window/platform/dpi.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vorrelin::platform {

void set_system_dpi_awareness() noexcept {
#if defined(_WIN32)
    // shcore's SetProcessDpiAwareness(PROCESS_SYSTEM_DPI_AWARE); looked up at run
    // time, since older systems lack it. The result is not examined.
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
        using SetAwareness = HRESULT(WINAPI*)(int);
        if (auto set_awareness =
                reinterpret_cast<SetAwareness>(GetProcAddress(shcore, "SetProcessDpiAwareness")))
            set_awareness(1);
        FreeLibrary(shcore);
    }
#endif
}

}  // namespace vorrelin::platform
