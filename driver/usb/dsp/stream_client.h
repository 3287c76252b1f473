// The engine as the transport's client: packs playback requests from the sample blocks, unpacks
// capture requests into them and wakes the ASIO client once per capture request.
#pragma once

#include "transport/stream_client.h"

extern const QenStreamClient QenEngineStreamClient;
