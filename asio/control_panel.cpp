// controlPanel: the panel, from the folder its installation wrote for the user, started through
// the shell (a running panel, a single-instance program, comes forward instead).
#include <string>

#include "asio_direct_sound.h"
#include "pipe_server.h"
#include "shellapi.h"

namespace ruvo::asio {

namespace {

constexpr DWORD kMaxPathBytes = 1024;

// The panel's folder, or empty when the key or the value is missing or is no string.
std::u16string InstallationPath() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, RUVO_WSTR("Software\\QEN\\RUVOKEL_USB"), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  WCHAR path[kMaxPathBytes / sizeof(WCHAR) + 1] = {};
  DWORD type = 0;
  DWORD bytes = kMaxPathBytes;
  const LSTATUS read =
      RegQueryValueExW(key, RUVO_WSTR("InstallationPath"), nullptr, &type, reinterpret_cast<BYTE*>(path), &bytes);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || type != REG_SZ)
    return {};
  return std::u16string(path);  // NUL-terminated: one more WCHAR than the value may fill
}

}  // namespace

ASIOError AsioDirectSound::controlPanel() {
  StartPipeServer();
  const std::u16string folder = InstallationPath();
  if (folder.empty())
    return ASE_OK;
  const std::u16string program = folder + RUVO_WSTR("\\RUVOKELMPan.exe");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = 0;
  info.hwnd = nullptr;
  info.lpVerb = nullptr;
  info.lpFile = program.c_str();
  info.lpParameters = RUVO_WSTR("");
  info.lpDirectory = nullptr;
  info.nShow = SW_SHOWNORMAL;
  ShellExecuteExW(&info);
  return ASE_OK;
}

}  // namespace ruvo::asio
