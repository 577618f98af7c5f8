/*
 * Turns deployment settings into the window's Services: keys are copied as they stand, a client
 * factory is set only when its address is configured, and the audio library is created regardless.
 */
#include "window/real_services.h"

#include "audio/pulse_audio_library.h"

namespace vorrelin {

Services real_services(const DeploymentSettings& settings) {
    Services services;
    services.deepgram_api = settings.deepgram_api;
    services.gemini_api = settings.gemini_api;
    if (settings.speech_address)
        services.speech_client_factory = deepgram_client_factory(*settings.speech_address);
    if (settings.llm_address)
        services.language_model_client_factory = gemini_client_factory(*settings.llm_address);
    services.audio_library = std::make_shared<PulseAudioLibrary>();
    return services;
}

}  // namespace vorrelin
