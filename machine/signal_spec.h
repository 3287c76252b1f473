// The interface's input sources written as text, as command lines take them:
// "silence", "sine:FREQ[:AMPLITUDE]" (amplitude 0..1, default 0.5) or "wav:PATH[:CHANNEL]".
#pragma once

#include <memory>
#include <string>

#include "signal_source.h"

namespace ruvo::machine {

// Null, with `error` saying why, when the text names no source or the file cannot be read.
std::shared_ptr<device::SignalSource> ParseSignalSource(const std::string& text, std::string* error);

}  // namespace ruvo::machine
