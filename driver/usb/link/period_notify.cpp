// The WaveRT driver's period clocks: every entry registered with LINK_SET_NOTIFY counts the frames
// of its own direction towards its period. Playback entries count the frames the next playback
// request is scheduled to carry, in the playback completion under playbackLock; capture entries
// count the frames just delivered to the clients' capture rings, in the capture completion under
// captureLock. LINK_SET_NOTIFY writes an entry under the same lock, so a callback withdrawn there
// is never called after.
#include "link/wave_link.h"
#include "transport/device_context.h"

static VOID CountTowardsPeriod(QenLinkNotify* entry, ULONG frames) {
  if (entry->periodFrames == 0) {
    return;  // nothing registered, or withdrawn: no period to count towards
  }
  entry->playedFrames += frames;
  if (entry->playedFrames >= entry->periodFrames) {
    if (entry->callback != nullptr && entry->callbackContext != nullptr) {
      entry->callback(nullptr, entry->callbackContext);
    }
    entry->playedFrames -= entry->periodFrames;
  }
}

static VOID CountDirection(DeviceContext* context, ULONG direction, ULONG frames) {
  QenLinkNotify* entries = &context->linkNotify[direction * LINK_NOTIFY_ENDPOINTS];
  for (ULONG endpoint = 0; endpoint < LINK_NOTIFY_ENDPOINTS; ++endpoint) {
    CountTowardsPeriod(&entries[endpoint], frames);
  }
}

VOID QenLinkPeriodElapsed(DeviceContext* context, ULONG framesNext) {
  CountDirection(context, RUVO_DIRECTION_PLAYBACK, framesNext);
}

VOID QenLinkCapturePeriodElapsed(DeviceContext* context, ULONG framesDelivered) {
  if (framesDelivered == 0) {
    return;
  }
  CountDirection(context, RUVO_DIRECTION_CAPTURE, framesDelivered);
}
