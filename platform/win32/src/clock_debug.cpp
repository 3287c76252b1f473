// The machine's clock as programs read it, and debug output.
#include "mmsystem.h"
#include "objects.h"

using namespace win32emu::detail;

extern "C" {

DWORD WINAPI timeGetTime(VOID) {
  Checkpoint();
  // The link's machine time counts from boot. In the standalone link it is host time instead.
  const auto now = CurrentSession()->Link().Now();
  // Milliseconds since boot, wrapping every 2^32 ms as on Windows.
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  Checkpoint();
  // A null frequency pointer asks the link for the count alone.
  lpPerformanceCount->QuadPart = CurrentSession()->Link().PerformanceCounter(nullptr);
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  Checkpoint();
  LONGLONG frequency = 0;
  // Called only for the frequency it writes back; the count it returns is dropped.
  CurrentSession()->Link().PerformanceCounter(&frequency);
  lpFrequency->QuadPart = frequency;
  return TRUE;
}

VOID WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
  Checkpoint();
  // A null string is ignored rather than passed on to the link.
  if (lpOutputString != nullptr)
    CurrentSession()->Link().DebugOutput(lpOutputString);
}

VOID WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
  Checkpoint();
  // The link takes UTF-8, so the wide text is converted first.
  if (lpOutputString != nullptr)
    CurrentSession()->Link().DebugOutput(Utf8(lpOutputString));
}

}  // extern "C"
