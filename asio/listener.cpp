// The listener window's procedure: the USB driver's control interface going away closes the link
// of the current object, whose host is asked to reset.
#include "asio_direct_sound.h"
#include "dbt.h"

namespace ruvo::asio {

LRESULT CALLBACK ListenerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_DEVICECHANGE)
    return DefWindowProcW(window, message, wParam, lParam);
  if (!devicelink::IsControlInterfaceChange(lParam))
    return 0;
  if (wParam == DBT_DEVICEREMOVECOMPLETE) {
    if (AsioDirectSound* current = AsioDirectSound::Current(); current != nullptr)
      current->DeviceRemoved();
  }
  return TRUE;
}

}  // namespace ruvo::asio
