// The machine's Windows endpoints as a program names and shows them: by their subdevice name
// ("WaveSpeaker2", or "speaker2" for short), with the jack and the formats the driver takes now.
#pragma once

#include <string>
#include <vector>

#include "audioengine/engine.h"

namespace ruvo::wdm {

// "WaveSpeaker2": the last part of the wave filter's symbolic link.
std::string SubdeviceName(const audioengine::Endpoint& endpoint);
std::string Narrow(const std::u16string& text);

// The endpoints the engine finds, speakers then microphones, each in name order.
std::vector<audioengine::Endpoint> SortedEndpoints(audioengine::AudioEngine& engine);

// The endpoint `text` names: "WaveSpeaker2", "speaker2", "WaveMic1", "mic1" (any case). False,
// with `error` saying what to type instead, when none matches.
bool FindEndpoint(audioengine::AudioEngine& engine, const std::string& text, audioengine::Endpoint* endpoint,
                  std::string* error);

// A stereo PCM format in a WAVEFORMATEXTENSIBLE: 16 bits, or 24 valid bits in 32.
WAVEFORMATEXTENSIBLE StereoFormat(unsigned rate, unsigned bits);
std::string FormatText(const WAVEFORMATEXTENSIBLE& format);

// The formats of the device's rates and both widths that the driver accepts at this moment.
std::vector<WAVEFORMATEXTENSIBLE> AcceptedFormats(audioengine::AudioEngine& engine,
                                                  const audioengine::Endpoint& endpoint);

// "Speakers 1/2, speaker": the jack pin's name and category.
std::string JackPinText(const audioengine::Endpoint& endpoint);
// "3.5 mm jack, rear, colour #000000, connected" and the like, one per jack description.
std::string JackText(const KSJACK_DESCRIPTION& jack);

}  // namespace ruvo::wdm
