// Program entry: settings, DPI awareness, the window and its event loop.

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "common/key_hider.h"
#include "common/settings.h"
#include "window/platform/dpi.h"
#include "window/program.h"
#include "window/real_services.h"

int main() {
    using namespace vorrelin;
    std::ostringstream diagnostics;
    const DeploymentSettings settings = DeploymentSettings::from_environment(diagnostics);
    // Said without the keys, whatever a diagnostic quotes.
    std::cerr << KeyHider({settings.deepgram_api, settings.gemini_api})(diagnostics.str()) << std::flush;
    platform::set_system_dpi_awareness();
    ProgramParts parts = default_program_parts(real_services(settings));
    // Answer tasks and session workers may still wait on the network; nothing
    // is kept between runs, so the process ends here without waiting for them.
    parts.finish = [](int status) { std::quick_exit(status); };
    return run_program(parts);
}
