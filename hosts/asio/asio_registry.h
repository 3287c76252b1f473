// The ASIO drivers installed on the machine, as hosts find them: one key per driver under
// HKLM\Software\ASIO, with the driver's class id (CLSID) and its Description.
#pragma once

#include <string>
#include <vector>

#include "objbase.h"

namespace ruvo::hosts {

struct InstalledDriver {
  std::string name;         // the key's name
  std::string description;  // empty when the value is missing
  std::string classText;    // the CLSID value as written
  CLSID clsid{};
  bool classValid = false;  // the CLSID value reads as a class id
  std::string module;       // InprocServer32 of that class, empty when not registered
};

std::vector<InstalledDriver> InstalledDrivers();

std::string Narrow(const std::u16string& text);

}  // namespace ruvo::hosts
