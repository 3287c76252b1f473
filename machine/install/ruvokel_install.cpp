// ruvokel-install: installs the product on a machine's state folder, or uninstalls it, as its
// Windows installer would (installer.h says what that leaves). Run it while no machine runs on
// that folder: a running machine keeps its registry in memory and writes it back whole.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

#include "installer.h"
#include "machine.h"
#include "ntemu/registry.h"
#include "registry_store.h"

int main(int argc, char** argv) {
  CLI::App app{
      "Installs the Ruvo Kel product on an emulated machine's state folder (the USB driver's package, the "
      "ASIO driver's COM class and ASIO entry, the panel's folder for the installing user), or uninstalls it. "
      "A machine booting on a new state folder installs it by itself."};
  std::string stateFolder;
  std::string user;
  bool uninstall = false;
  app.add_option("--state", stateFolder,
                 "state folder (registry); default $RUVO_STATE_DIR, else 'state' in the build folder");
  app.add_option("--user", user, "whose HKEY_CURRENT_USER gets the panel's folder; default the login name");
  app.add_flag("--uninstall,-u", uninstall, "take the product off the machine instead");
  CLI11_PARSE(app, argc, argv);

  const std::filesystem::path folder =
      stateFolder.empty() ? ruvo::machine::DefaultStateFolder() : std::filesystem::path(stateFolder);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "ruvokel-install: error: cannot make %s: %s\n", folder.c_str(), ec.message().c_str());
    return 1;
  }
  ntemu::AttachRegistry(ruvo::registry::Store::OpenFile(folder / ruvo::machine::Machine::kRegistryFile));
  const ruvo::machine::InstallOptions options{user};
  const bool done = uninstall ? ruvo::machine::Uninstall(options) : ruvo::machine::Install(options);
  ntemu::AttachRegistry(nullptr);
  if (!done) {
    std::fprintf(stderr, "ruvokel-install: error: the registry in %s could not be written\n", folder.c_str());
    return 1;
  }
  std::printf("ruvokel-install: %s %s\n", uninstall ? "uninstalled from" : "installed on", folder.c_str());
  return 0;
}
