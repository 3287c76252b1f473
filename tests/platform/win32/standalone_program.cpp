// The helper program of the standalone tests, written as a Windows program would be:
//
//   pipe-echo <pipe> <count>   waits for the pipe, opens it, reads <count> messages in message
//                              mode and answers each with "echo:" and the message; exit 0
//   args <file> [arguments]    writes its working folder and arguments to <file>, one a line;
//                              exit 7
//
// Exit codes 10 and up say which step failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "win32emu/program.h"
#include "win32emu/standalone_link.h"
#include "windows.h"

namespace {

std::u16string Wide(const char* text) {
  std::u16string out;
  for (; *text != 0; ++text)
    out += static_cast<char16_t>(static_cast<unsigned char>(*text));
  return out;
}

int PipeEcho(const char* pipe, int count) {
  const std::u16string name = Wide(pipe);
  if (!WaitNamedPipeW(name.c_str(), 10000))
    return 10;
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return 11;
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(handle, &mode, nullptr, nullptr))
    return 12;
  for (int i = 0; i < count; ++i) {
    std::vector<char> message(100000);
    DWORD read = 0;
    if (!ReadFile(handle, message.data(), static_cast<DWORD>(message.size()), &read, nullptr))
      return 13;
    const std::string answer = "echo:" + std::string(message.data(), read);
    DWORD written = 0;
    if (!WriteFile(handle, answer.data(), static_cast<DWORD>(answer.size()), &written, nullptr) ||
        written != answer.size()) {
      return 14;
    }
  }
  CloseHandle(handle);
  return 0;
}

int WriteArguments(int argc, char** argv) {
  FILE* file = std::fopen(argv[2], "w");
  if (file == nullptr)
    return 20;
  char folder[4096] = {};
  std::fprintf(file, "%s\n", getcwd(folder, sizeof folder) != nullptr ? folder : "?");
  for (int i = 3; i < argc; ++i)
    std::fprintf(file, "%s\n", argv[i]);
  std::fclose(file);
  return 7;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return 2;
  const std::string mode = argv[1];
  if (mode == "args")
    return WriteArguments(argc, argv);
  win32emu::Attach(win32emu::ConnectStandalone("win32-test-program"));
  int result = 2;
  if (mode == "pipe-echo" && argc == 4)
    result = PipeEcho(argv[2], std::atoi(argv[3]));
  win32emu::Detach();
  return result;
}
