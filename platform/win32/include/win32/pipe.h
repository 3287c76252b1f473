// Named pipes between programs: a server creates instances of a pipe by name and waits for
// clients; a client opens "\\.\pipe\<name>" with CreateFileW and reads and writes with ReadFile
// and WriteFile (file.h). Pipes are real local sockets, so programs in separate processes reach
// each other; see platform/win32/README.md for where they live and what differs from Windows.
#pragma once

#include "win32/types.h"

#define PIPE_ACCESS_INBOUND           0x00000001
#define PIPE_ACCESS_OUTBOUND          0x00000002
#define PIPE_ACCESS_DUPLEX            0x00000003
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000
#define FILE_FLAG_WRITE_THROUGH       0x80000000

#define PIPE_TYPE_BYTE             0x00000000
#define PIPE_TYPE_MESSAGE          0x00000004
#define PIPE_READMODE_BYTE         0x00000000
#define PIPE_READMODE_MESSAGE      0x00000002
#define PIPE_WAIT                  0x00000000
#define PIPE_NOWAIT                0x00000001
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#define PIPE_UNLIMITED_INSTANCES   255

#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000
#define NMPWAIT_NOWAIT           0x00000001
#define NMPWAIT_WAIT_FOREVER     0xFFFFFFFF

EXTERN_C_START
// "\\.\pipe\<name>", PIPE_ACCESS_DUPLEX (with FILE_FLAG_OVERLAPPED, FILE_FLAG_FIRST_PIPE_INSTANCE),
// byte or message type and read mode, PIPE_WAIT; every instance of a pipe from one program.
HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                               DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);
BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe);
// Time-outs count host time (pipes are not part of a machine).
BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut);
BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                    LPDWORD lpCollectDataTimeout);
BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                          LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);
EXTERN_C_END
