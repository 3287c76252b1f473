// Where the machine keeps its state and finds its driver modules.
#include <cstdlib>

#include "machine.h"

namespace ruvo::machine {

namespace {

std::filesystem::path FromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::filesystem::path(value) : std::filesystem::path(fallback);
}

}  // namespace

std::filesystem::path DefaultStateFolder() { return FromEnvironment("RUVO_STATE_DIR", RUVO_DEFAULT_STATE_DIR); }

std::filesystem::path DefaultDriverFolder() { return FromEnvironment("RUVO_DRIVER_PATH", RUVO_USB_DRIVER_DIR); }

}  // namespace ruvo::machine
