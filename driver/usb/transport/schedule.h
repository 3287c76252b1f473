// The playback packet schedule: frames per microframe packet, following the nominal rate and then
// the device's feedback. Plain arithmetic on the engine's schedule fields; the callers hold the
// lock that guards them (playbackLock for the schedule, feedbackLock for the feedback).
#pragma once

#include "transport/device_context.h"

#define QEN_MICROFRAMES_PER_SECOND 8000u

// Starts the schedule at `rate` Hz and computes the first request's packets.
VOID QenResetPlaybackSchedule(StreamEngine* engine, ULONG rate);
// Frames of the next packet; moves the accumulator one step.
ULONG nextPacketFrames(StreamEngine* engine);
// Computes the following request's packets into nextPacketFrames and nextUrbFrames.
VOID QenScheduleNextUrb(StreamEngine* engine);
// Adopts a feedback value (16.16 samples per microframe) as the device's rate in whole Hz. A value
// whose requests would not fit packets of `maxPacketBytes` or the transfer buffer is ignored.
VOID QenAdoptFeedback(StreamEngine* engine, ULONG value, ULONG maxPacketBytes);
