#include "window/platform/dpi.h"

namespace vorrelin::platform {

// X11 scales through Tk's own "tk scaling"; there is nothing to ask for.
void set_system_dpi_awareness() noexcept {}

}  // namespace vorrelin::platform
