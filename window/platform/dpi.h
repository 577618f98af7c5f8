#pragma once
// Asks the desktop to treat the process as system-DPI aware. Every failure is
// ignored; where the platform has no such setting this does nothing.

namespace vorrelin::platform {

void set_system_dpi_awareness() noexcept;

}  // namespace vorrelin::platform
