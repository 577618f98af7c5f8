#pragma once
// The real services of a deployment: the speech and language-model clients
// for the configured addresses and the platform's audio library.

#include "common/settings.h"
#include "window/vorrelin_gui.h"

namespace vorrelin {

// A missing key or address leaves that service absent.
Services real_services(const DeploymentSettings& settings);

}  // namespace vorrelin
