/*
 * Finds, sorts and describes the audio engine's Windows endpoints for a command-line host. Each
 * endpoint is keyed by the last segment of its wave filter path, reduced to ASCII. FindEndpoint
 * matches user text against these keys in SortedEndpoints order. StereoFormat builds stereo PCM
 * formats, AcceptedFormats asks the engine which ones it takes, and the remaining helpers turn
 * formats and jack data into readable text.
 */
#include "endpoints.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace ruvo::wdm {

namespace {

// AcceptedFormats probes these six rates, each at 16 and 24 bits, giving twelve queries per
// endpoint.
constexpr unsigned kDeviceRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

std::string Lower(std::string text) {
  // The lambda takes unsigned char because passing a negative char to std::tolower is undefined
  // behaviour.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

const char* ConnectorText(EPcxConnectionType type) {
  switch (type) {
    case eConnType3Point5mm:
      return "3.5 mm jack";
    case eConnTypeQuarter:
      return "1/4 inch jack";
    case eConnTypeRCA:
      return "RCA";
    case eConnTypeOptical:
      return "optical";
    case eConnTypeOtherDigital:
      return "digital";
    case eConnTypeOtherAnalog:
      return "analog";
    case eConnTypeXlrProfessional:
      return "XLR";
    case eConnTypeCombination:
      return "combination jack";
    default:
      return "connector of unknown type";
  }
}

const char* LocationText(EPcxGeoLocation location) {
  switch (location) {
    case eGeoLocRear:
    // Both rear locations print the same word.
    case eGeoLocRearPanel:
      return "rear";
    case eGeoLocFront:
      return "front";
    case eGeoLocLeft:
      return "left";
    case eGeoLocRight:
      return "right";
    case eGeoLocTop:
      return "top";
    case eGeoLocBottom:
      return "bottom";
    default:
      return "location not given";
  }
}

}  // namespace

// Each UTF-16 unit at or above 0x80 becomes a single '?', so a non-ASCII name only matches typed
// text that has '?' in those places.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

// If there is no backslash, the whole filter path is used as the name.
std::string SubdeviceName(const audioengine::Endpoint& endpoint) {
  const size_t slash = endpoint.waveFilter.rfind(u'\\');
  return Narrow(slash == std::u16string::npos ? endpoint.waveFilter : endpoint.waveFilter.substr(slash + 1));
}

std::vector<audioengine::Endpoint> SortedEndpoints(audioengine::AudioEngine& engine) {
  std::vector<audioengine::Endpoint> endpoints = engine.Endpoints();
  // Render endpoints (capture false) sort before capture endpoints, and each group is ordered by
  // subdevice name.
  std::sort(endpoints.begin(), endpoints.end(), [](const auto& a, const auto& b) {
    if (a.capture != b.capture) {
      return !a.capture;
    }
    return SubdeviceName(a) < SubdeviceName(b);
  });
  return endpoints;
}

bool FindEndpoint(audioengine::AudioEngine& engine, const std::string& text, audioengine::Endpoint* endpoint,
                  std::string* error) {
  const std::string wanted = Lower(text);
  const std::vector<audioengine::Endpoint> endpoints = SortedEndpoints(engine);
  for (const auto& found : endpoints) {
    const std::string name = Lower(SubdeviceName(found));
    // Matching ignores case and also accepts the name without a leading "wave", so "speaker" finds
    // "WaveSpeaker". The first match in sorted order wins.
    if (wanted == name || (name.rfind("wave", 0) == 0 && wanted == name.substr(4))) {
      *endpoint = found;
      return true;
    }
  }
  *error = "no endpoint '" + text + "'";
  if (endpoints.empty()) {
    *error += ": the machine shows no Windows endpoint (is the WaveRT driver installed? try a fresh --state folder)";
    return false;
  }
  *error += "; the endpoints are";
  for (const auto& found : endpoints) {
    *error += " " + SubdeviceName(found);
  }
  *error += " (see 'ruvokel-wdm list')";
  return false;
}

WAVEFORMATEXTENSIBLE StereoFormat(unsigned rate, unsigned bits) {
  WAVEFORMATEXTENSIBLE format{};
  // Any depth other than 16 goes in a 32-bit container with 24 valid bits. For example, 48000 Hz
  // at 24 bits gives a block align of 8 and 384000 bytes per second.
  const WORD container = bits == 16 ? 16 : 32;
  const auto align = static_cast<WORD>(2 * container / 8);
  // The 22 is the byte count of the extensible fields that follow the base WAVEFORMATEX.
  format.Format = {WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * align, align, container, 22};
  format.Samples.wValidBitsPerSample = static_cast<WORD>(bits == 16 ? 16 : 24);
  format.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return format;
}

std::string FormatText(const WAVEFORMATEXTENSIBLE& format) {
  char text[96];
  // Only an extensible format has a separate valid-bits field; any other format reports its
  // container width.
  const unsigned valid = format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? format.Samples.wValidBitsPerSample
                                                                            : format.Format.wBitsPerSample;
  if (valid == format.Format.wBitsPerSample) {
    std::snprintf(text, sizeof text, "%u Hz, %u ch, %u-bit", static_cast<unsigned>(format.Format.nSamplesPerSec),
                  static_cast<unsigned>(format.Format.nChannels), valid);
  } else {
    // A container wider than the valid bits prints as, for example, "48000 Hz, 2 ch, 24-bit in
    // 32".
    std::snprintf(text, sizeof text, "%u Hz, %u ch, %u-bit in %u", static_cast<unsigned>(format.Format.nSamplesPerSec),
                  static_cast<unsigned>(format.Format.nChannels), valid,
                  static_cast<unsigned>(format.Format.wBitsPerSample));
  }
  return text;
}

std::vector<WAVEFORMATEXTENSIBLE> AcceptedFormats(audioengine::AudioEngine& engine,
                                                  const audioengine::Endpoint& endpoint) {
  std::vector<WAVEFORMATEXTENSIBLE> accepted;
  for (unsigned rate : kDeviceRates) {
    for (unsigned bits : {16u, 24u}) {
      const WAVEFORMATEXTENSIBLE format = StereoFormat(rate, bits);
      // A format is kept only if the engine returns an NT success status; the list keeps
      // rate-then-depth order.
      if (NT_SUCCESS(engine.IsFormatSupported(endpoint, format))) {
        accepted.push_back(format);
      }
    }
  }
  return accepted;
}

std::string JackPinText(const audioengine::Endpoint& endpoint) {
  const char* category = IsEqualGUID(endpoint.jackCategory, KSNODETYPE_SPEAKER)          ? "speaker"
                         : IsEqualGUID(endpoint.jackCategory, KSNODETYPE_MICROPHONE)     ? "microphone"
                         : IsEqualGUID(endpoint.jackCategory, KSNODETYPE_LINE_CONNECTOR) ? "line connector"
                                                                                         : "other category";
  // An empty topology filter takes priority, so the category worked out above is not used in that
  // case.
  if (endpoint.topologyFilter.empty()) {
    return "none (the bridge pin is wired to nothing)";
  }
  return Narrow(endpoint.jackName) + ", " + category;
}

std::string JackText(const KSJACK_DESCRIPTION& jack) {
  char text[160];
  std::snprintf(text, sizeof text, "%s, %s, colour #%06X, %s", ConnectorText(jack.ConnectionType),
                LocationText(jack.GeoLocation), static_cast<unsigned>(jack.Color & 0xFFFFFFu),
                jack.IsConnected ? "connected" : "not connected");
  return text;
}

}  // namespace ruvo::wdm
