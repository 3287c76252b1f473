// The named pipe "\\.\pipe\RUVOKELMPipe666" through which the panel tells a running host of the
// rate and buffer size it set on the device (pipe_server.cpp).
#pragma once

#include "windows.h"

namespace ruvo::asio {

// Starts the server thread unless one was started already (it stays counted as started after
// "END" ended it). A failed start leaves none.
void StartPipeServer();
// Ends the server thread and waits for it; then a later StartPipeServer starts a new one. Called
// when the module may unload.
void StopPipeServer();

}  // namespace ruvo::asio
