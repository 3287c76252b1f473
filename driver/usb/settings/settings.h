// The mixer settings record: stored in the device's registry key, applied to the device and the
// engine.
#pragma once

#include "transport/device_context.h"

_IRQL_requires_max_(PASSIVE_LEVEL) VOID loadSettings(StreamEngine* engine, MixerSettings* record);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID saveSettings(StreamEngine* engine);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID applySettings(StreamEngine* engine, const MixerSettings* record);
