// A module file for LoadLibraryW: one export, and an entry point that counts the loader's
// process-attach calls and refuses the load while WIN32_TEST_MODULE_REFUSE is set.
#include <cstdlib>

namespace {
int g_attaches = 0;
}

extern "C" __attribute__((visibility("default"))) int Win32TestModuleAnswer() { return 4711; }

extern "C" __attribute__((visibility("default"))) int Win32TestModuleAttaches() { return g_attaches; }

// BOOL DllMain(HINSTANCE, DWORD, LPVOID), spelled without the platform's headers.
extern "C" __attribute__((visibility("default"))) int DllMain(void* module, unsigned reason, void* reserved) {
  static_cast<void>(module);
  static_cast<void>(reserved);
  if (reason == 1 /* DLL_PROCESS_ATTACH */) {
    if (std::getenv("WIN32_TEST_MODULE_REFUSE") != nullptr)
      return 0;
    ++g_attaches;
  }
  return 1;
}
