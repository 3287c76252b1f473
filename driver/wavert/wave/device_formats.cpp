// The formats the device carries on every endpoint: stereo PCM at its six rates, 16-bit samples or
// 24 valid bits in 32-bit containers, and the pin format tables built from them.
#include "adapter/endpoint.h"

namespace {

constexpr KSDATAFORMAT_WAVEFORMATEXTENSIBLE StereoPcm(ULONG rate, WORD bits, WORD validBits) {
  const WORD blockAlign = static_cast<WORD>(2 * bits / 8);
  return KSDATAFORMAT_WAVEFORMATEXTENSIBLE{
      {{sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
        KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
      {{WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * blockAlign, blockAlign, bits, 22},
       {validBits},
       KSAUDIO_SPEAKER_STEREO,
       KSDATAFORMAT_SUBTYPE_PCM}};
}

const KSDATAFORMAT_WAVEFORMATEXTENSIBLE g_deviceFormats[] = {
    StereoPcm(44100, 16, 16),  StereoPcm(48000, 16, 16),  StereoPcm(88200, 16, 16),  StereoPcm(96000, 16, 16),
    StereoPcm(176400, 16, 16), StereoPcm(192000, 16, 16), StereoPcm(44100, 32, 24),  StereoPcm(48000, 32, 24),
    StereoPcm(88200, 32, 24),  StereoPcm(96000, 32, 24),  StereoPcm(176400, 32, 24), StereoPcm(192000, 32, 24),
};

// No mode declares a default format.
const SignalModeEntry g_renderModes[] = {{&AUDIO_SIGNALPROCESSINGMODE_RAW, nullptr}};
const SignalModeEntry g_captureModes[] = {{&AUDIO_SIGNALPROCESSINGMODE_RAW, nullptr},
                                          {&AUDIO_SIGNALPROCESSINGMODE_RAW, nullptr}};

const PinFormatEntry g_renderPins[] = {
    {QEN_PIN_RENDER_HOST, g_deviceFormats, RTL_NUMBER_OF(g_deviceFormats), g_renderModes, RTL_NUMBER_OF(g_renderModes)},
    {QEN_PIN_BRIDGE, nullptr, 0, nullptr, 0},
};
const PinFormatEntry g_capturePins[] = {
    {QEN_PIN_BRIDGE, nullptr, 0, nullptr, 0},
    {QEN_PIN_CAPTURE_HOST, g_deviceFormats, RTL_NUMBER_OF(g_deviceFormats), g_captureModes,
     RTL_NUMBER_OF(g_captureModes)},
};

}  // namespace

const PinFormatEntry* QenRenderPinFormats() { return g_renderPins; }
const PinFormatEntry* QenCapturePinFormats() { return g_capturePins; }
