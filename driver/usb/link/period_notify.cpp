// The WaveRT driver's period clock: the frames the playback requests are scheduled to carry,
// counted towards the period it registered with LINK_SET_NOTIFY. Only entry 0 (playback,
// endpoint 0) is served. Runs in the playback completion with playbackLock held, which is also
// what LINK_SET_NOTIFY writes the entry under, so a callback withdrawn there is never called after.
#include "link/wave_link.h"
#include "transport/device_context.h"

VOID QenLinkPeriodElapsed(DeviceContext* context, ULONG framesNext) {
  QenLinkNotify* entry = &context->linkNotify[0];
  if (entry->periodFrames == 0) {
    return;  // nothing registered, or withdrawn: no period to count towards
  }
  entry->playedFrames += framesNext;
  if (entry->playedFrames >= entry->periodFrames) {
    if (entry->callback != nullptr && entry->callbackContext != nullptr) {
      entry->callback(nullptr, entry->callbackContext);
    }
    entry->playedFrames -= entry->periodFrames;
  }
}
