// Shell execution: a program of the machine started by its file name, through the App Paths key
// where installation registers programs:
//
//   HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\<name>.exe
//     (default)        REG_SZ  the program's Windows path, "C:\Program Files\...\<name>.exe"
//     HostExecutable   REG_SZ  the host program that runs for it (the stand-in's own value)
//
// lpFile names the program by its file name ("<name>.exe", or "<name>", to which ".exe" is added)
// or by the Windows path registered as (default). lpParameters becomes the host program's
// arguments, split as Windows splits a command line; lpDirectory its working folder.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "nt/status.h"
#include "objects.h"

extern char** environ;

namespace win32emu::detail {
namespace {

constexpr const char* kAppPaths = "\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";
constexpr DWORD kExitAfterSignal = 3;  // what a program that aborts leaves on Windows

// A started program: its end signals `ended` (kernel, manual reset) and leaves its exit code.
struct Process : Object {
  Process() : Object(Kind::Process) {}
  ~Process() override {
    if (std::shared_ptr<Session> live = session.lock(); live != nullptr && ended != nullptr)
      live->Link().Close(ended);
  }
  std::weak_ptr<Session> session;
  HANDLE ended = nullptr;
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
};

std::u16string TextOf(const ruvo::registry::Value& value) {
  std::u16string text;
  for (size_t i = 0; i + 1 < value.data.size(); i += 2)
    text += static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
  while (!text.empty() && text.back() == 0)
    text.pop_back();
  return text;
}

// The host program registered for lpFile, or empty.
std::string HostProgram(Session& session, const std::u16string& file) {
  const size_t slash = file.find_last_of(u"\\/");
  std::u16string name = slash == std::u16string::npos ? file : file.substr(slash + 1);
  if (name.find(u'.') == std::u16string::npos)
    name += u".exe";
  const std::string key = std::string(kAppPaths) + "\\" + Utf8(name);
  if (slash != std::u16string::npos) {
    const auto installed = session.Link().GetValue(key, "");
    if (!installed || Upcase(TextOf(*installed)) != Upcase(file))
      return {};
  }
  const auto host = session.Link().GetValue(key, "HostExecutable");
  return host ? Utf8(TextOf(*host)) : std::string();
}

// A command line's arguments, as Windows splits one: blanks separate, double quotes group, 2n
// backslashes before a quote are n and the quote counts, 2n+1 are n and a literal quote.
std::vector<std::string> Arguments(const std::u16string& line) {
  std::vector<std::string> arguments;
  std::u16string current;
  bool inArgument = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char16_t c = line[i];
    if ((c == u' ' || c == u'\t') && !quoted) {
      if (inArgument)
        arguments.push_back(Utf8(current));
      current.clear();
      inArgument = false;
      continue;
    }
    inArgument = true;
    if (c == u'\\') {
      size_t count = 0;
      while (i < line.size() && line[i] == u'\\') {
        ++count;
        ++i;
      }
      if (i < line.size() && line[i] == u'"') {
        current.append(count / 2, u'\\');
        if (count % 2 == 1)
          current += u'"';
        else
          quoted = !quoted;
      } else {
        current.append(count, u'\\');
        --i;
      }
    } else if (c == u'"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
        current += u'"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else {
      current += c;
    }
  }
  if (inArgument)
    arguments.push_back(Utf8(current));
  return arguments;
}

DWORD Start(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder,
            pid_t* pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!folder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  const int error = posix_spawn(pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_FILE_NOT_FOUND;  // the program or the folder is missing
  }
}

// Waits for the program's end (it is reaped whether or not anyone holds its handle).
void WatchEnd(pid_t pid, std::shared_ptr<Process> process) {
  std::thread([pid, process] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    process->exitCode.store(WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : kExitAfterSignal);
    if (std::shared_ptr<Session> live = process->session.lock(); live != nullptr && process->ended != nullptr)
      live->Link().SetEvent(process->ended);
  }).detach();
}

BOOL FailShell(SHELLEXECUTEINFOW* info, DWORD error, int shellError) {
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(shellError));
  return Fail(error, FALSE);
}

}  // namespace

void CloseProcess(Session& session, Object& process) {
  UNREFERENCED_PARAMETER(session);
  UNREFERENCED_PARAMETER(process);  // the program goes on; its event closes with the last holder
}

bool ProcessEndedEvent(Object& process, HANDLE* kernel) {
  *kernel = static_cast<Process&>(process).ended;
  return *kernel != nullptr;
}

bool ProcessExitCode(Object& process, DWORD* exitCode) {
  *exitCode = static_cast<Process&>(process).exitCode.load();
  return true;
}

}  // namespace win32emu::detail

using namespace win32emu::detail;

extern "C" {

BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo) {
  Checkpoint();
  std::shared_ptr<Session> session = CurrentSession();
  if (pExecInfo == nullptr || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW))
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  pExecInfo->hProcess = nullptr;
  const std::u16string verb = pExecInfo->lpVerb != nullptr ? Upcase(pExecInfo->lpVerb) : std::u16string();
  if (!verb.empty() && verb != u"OPEN")
    return FailShell(pExecInfo, ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC);
  if (pExecInfo->lpFile == nullptr || *pExecInfo->lpFile == 0)
    return FailShell(pExecInfo, ERROR_FILE_NOT_FOUND, SE_ERR_FNF);
  const std::string program = HostProgram(*session, pExecInfo->lpFile);
  if (program.empty())
    return FailShell(pExecInfo, ERROR_FILE_NOT_FOUND, SE_ERR_FNF);
  const std::vector<std::string> arguments =
      pExecInfo->lpParameters != nullptr ? Arguments(pExecInfo->lpParameters) : std::vector<std::string>();
  const std::string folder = pExecInfo->lpDirectory != nullptr ? Utf8(pExecInfo->lpDirectory) : std::string();

  auto process = std::make_shared<Process>();
  process->session = session;
  if (const NTSTATUS status = session->Link().CreateEvent(true, false, &process->ended); !NT_SUCCESS(status))
    return FailShell(pExecInfo, ErrorFromStatus(status), SE_ERR_OOM);
  pid_t pid = 0;
  if (const DWORD error = Start(program, arguments, folder, &pid); error != ERROR_SUCCESS)
    return FailShell(pExecInfo, error, error == ERROR_ACCESS_DENIED ? SE_ERR_ACCESSDENIED : SE_ERR_FNF);
  WatchEnd(pid, process);
  pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(42));  // above 32: success
  if ((pExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS) != 0)
    pExecInfo->hProcess = session->Insert(process);
  return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  Checkpoint();
  std::shared_ptr<Session> session = CurrentSession();
  std::shared_ptr<Object> object = session->Find(hProcess);
  if (object == nullptr || object->kind != Kind::Process || lpExitCode == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  return ProcessExitCode(*object, lpExitCode) ? TRUE : FALSE;
}

}  // extern "C"
