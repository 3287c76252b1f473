#include "signal_spec.h"

#include <cstdlib>

namespace ruvo::machine {

namespace {

// The whole of `text` as a number, or false.
bool ParseNumber(const std::string& text, double* value) {
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

std::shared_ptr<device::SignalSource> ParseSine(const std::string& args, std::string* error) {
  const size_t colon = args.find(':');
  double frequency = 0.0;
  double amplitude = 0.5;
  if (!ParseNumber(args.substr(0, colon), &frequency) || frequency <= 0.0 ||
      (colon != std::string::npos && !ParseNumber(args.substr(colon + 1), &amplitude)) || amplitude < 0.0 ||
      amplitude > 1.0) {
    *error = "a sine is sine:FREQ[:AMPLITUDE], frequency above 0 Hz, amplitude 0..1: 'sine:" + args + "'";
    return nullptr;
  }
  return std::make_shared<device::SineSource>(frequency, amplitude);
}

std::shared_ptr<device::SignalSource> ParseWav(std::string path, std::string* error) {
  unsigned channel = 0;
  const size_t colon = path.rfind(':');
  if (colon != std::string::npos && colon + 1 < path.size() &&
      path.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    channel = static_cast<unsigned>(std::strtoul(path.c_str() + colon + 1, nullptr, 10));
    path.resize(colon);
  }
  return device::WavFileSource::Open(path, channel, error);
}

}  // namespace

std::shared_ptr<device::SignalSource> ParseSignalSource(const std::string& text, std::string* error) {
  std::string ignored;
  error = error != nullptr ? error : &ignored;
  if (text == "silence") {
    return std::make_shared<device::SilenceSource>();
  }
  if (text.rfind("sine:", 0) == 0) {
    return ParseSine(text.substr(5), error);
  }
  if (text.rfind("wav:", 0) == 0) {
    return ParseWav(text.substr(4), error);
  }
  *error = "unknown source '" + text + "' (silence, sine:FREQ[:AMPLITUDE], wav:PATH[:CHANNEL])";
  return nullptr;
}

}  // namespace ruvo::machine
