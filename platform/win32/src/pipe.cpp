// Named pipes: the server's pipes and their listening sockets, the handshake that binds a client
// to an instance, and the pipe calls.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include "pipe.h"
#include "windows.h"

namespace win32emu::detail {
namespace {

// One-byte tags of the handshake on a pipe's socket: a client's first packet is kOpenTag or
// kQueryTag, and the server answers with kAcceptedTag or kBusyTag.
constexpr char kOpenTag = 'O';
constexpr char kQueryTag = 'Q';
constexpr char kAcceptedTag = 'A';
constexpr char kBusyTag = 'B';
// 1 + 1 + 4 bytes. For example, a default time-out of 50 ms goes out as 'A', 'b', 0x32, 0, 0, 0
// for a byte pipe with an instance free.
constexpr size_t kAnswerSize = 6;          // tag, type, default time-out
constexpr DWORD kDefaultTimeout = 50;      // ms, when the server gives 0
constexpr size_t kMaxPipePathChars = 256;  // "\\.\pipe\<name>"

// Guards g_servers and every server's instances and closed flag. Handshake, RemoveInstance,
// PipeServer::Interest and CreateNamedPipeW all take it.
std::mutex g_pipesLock;
// Keying by Upcase(name) makes "\\.\pipe\Foo" and "\\.\pipe\FOO" reach the same server.
std::map<std::u16string, std::shared_ptr<PipeServer>> g_servers;  // by upper-case name

// The name after "\\.\pipe\" (or "\\?\pipe\"), or false when the path is not a local pipe's.
bool PipeName(LPCWSTR path, std::u16string* name) {
  // A prefix has 9 characters, so size 10 is the shortest path with a name. For example,
  // "\\?\Pipe\x" gives "x", since only characters 4..8 are compared after Upcase.
  if (path == nullptr)
    return false;
  const std::u16string text(path);
  if (text.size() < 10 || text[0] != u'\\' || text[1] != u'\\' || (text[2] != u'.' && text[2] != u'?') ||
      text[3] != u'\\' || Upcase(text.substr(4, 5)) != u"PIPE\\") {
    return false;
  }
  *name = text.substr(9);
  return !name->empty();
}

// The copy includes the terminating NUL, so the path has to fit in sun_path with it.
sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The time-out is written least significant byte first. Ask reads it back in the same order.
void PutAnswer(uint8_t* packet, char tag, bool messageType, DWORD timeout) {
  packet[0] = static_cast<uint8_t>(tag);
  packet[1] = messageType ? 'm' : 'b';
  for (int i = 0; i < 4; ++i)
    packet[2 + i] = static_cast<uint8_t>(timeout >> (8 * i));
}

// A connection that has not said yet what it wants.
class Handshake : public ReactorWatcher {
 public:
  // Owns fd_ until it is handed to an instance's Bind or passed to CloseLater. Keeping server_
  // keeps the server alive while the connection is undecided.
  Handshake(int fd, std::shared_ptr<PipeServer> server) : fd_(fd), server_(std::move(server)) {}

  // Returning false after the one packet has been handled takes this watcher out of the reactor.
  bool Interest(int* fd, short* events) override {
    if (done_)
      return false;
    *fd = fd_;
    *events = POLLIN;
    return true;
  }

  void OnReady(short revents) override {
    UNREFERENCED_PARAMETER(revents);
    uint8_t packet[8];
    // The connection was accepted without SOCK_NONBLOCK, so MSG_DONTWAIT keeps a spurious wake-up
    // from blocking the reactor. Only the first byte is used.
    const ssize_t n = recv(fd_, packet, sizeof packet, MSG_DONTWAIT);
    // No packet yet: the watcher stays and waits for the next readiness.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return;
    // Everything past this point decides the connection for good. End of stream (n == 0), an error
    // or an unknown tag just closes it.
    done_ = true;
    if (n > 0 && packet[0] == kOpenTag) {
      Open();
    } else if (n > 0 && packet[0] == kQueryTag) {
      // A query only learns whether an instance is listening; its connection is always closed
      // after the answer.
      Answer(Free());
      CloseLater(fd_);
    } else {
      CloseLater(fd_);
    }
  }

 private:
  // Non-blocking, so a client that stopped reading cannot stall the reactor. A short send returns
  // false.
  bool Answer(bool accepted) {
    uint8_t packet[kAnswerSize];
    PutAnswer(packet, accepted ? kAcceptedTag : kBusyTag, server_->messageType, server_->defaultTimeout);
    return send(fd_, packet, sizeof packet, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof packet);
  }

  // Only whether an instance is listening matters here; whether its server is in ConnectNamedPipe
  // does not.
  bool Free() {
    std::lock_guard<std::mutex> guard(g_pipesLock);
    for (const auto& instance : server_->instances) {
      bool waiting = false;
      if (instance->Listening(&waiting))
        return true;
    }
    return false;
  }

  // An instance whose server waits in ConnectNamedPipe first, else any listening one.
  void Open() {
    // Holding g_pipesLock from choosing an instance to binding it stops two handshakes from taking
    // the same listening instance.
    std::lock_guard<std::mutex> guard(g_pipesLock);
    std::shared_ptr<PipeEnd> chosen;
    for (const auto& instance : server_->instances) {
      bool waiting = false;
      if (!instance->Listening(&waiting))
        continue;
      // For example, with A listening and B waiting in ConnectNamedPipe, A is picked first, then
      // replaced by B, and the loop stops there.
      if (chosen == nullptr || waiting)
        chosen = instance;
      if (waiting)
        break;
    }
    // When no instance listens, the client hears busy. A closed server sends nothing, and the
    // client then sees NoPipe.
    if (chosen == nullptr && !server_->closed)
      Answer(false);
    uint8_t accepted[kAnswerSize];
    PutAnswer(accepted, kAcceptedTag, server_->messageType, server_->defaultTimeout);
    // The accepted answer is handed to Bind rather than sent here. A false Bind, a closed server
    // or no instance leaves the connection to CloseLater.
    if (server_->closed || chosen == nullptr || !chosen->Bind(fd_, accepted, sizeof accepted))
      CloseLater(fd_);
  }

  const int fd_;
  const std::shared_ptr<PipeServer> server_;
  bool done_ = false;
};

// The listening socket of a new pipe. A socket file left by a program that has ended is taken
// over; one that answers belongs to another program's pipe.
DWORD Listen(const std::string& path, int* listenFd) {
  // Non-blocking, so PipeServer::OnReady can accept until EAGAIN.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return ERROR_NO_SYSTEM_RESOURCES;
  const sockaddr_un address = Address(path);
  for (int attempt = 0;; ++attempt) {
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      break;
    // Only one takeover is tried. A second EADDRINUSE, or any other bind error, means the name is
    // not this program's.
    if (errno != EADDRINUSE || attempt > 0) {
      close(fd);
      return ERROR_ACCESS_DENIED;
    }
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // A successful connect means a live server owns the file. A refused connect means the file was
    // left by a process that has ended.
    const bool alive = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0)
      close(probe);
    if (alive) {
      close(fd);
      return ERROR_ACCESS_DENIED;
    }
    // The stale socket file is removed so that the second bind can succeed.
    unlink(path.c_str());
  }
  if (listen(fd, 64) != 0) {
    close(fd);
    // The file just bound is removed too, so a failed pipe leaves no socket file behind.
    unlink(path.c_str());
    return ERROR_NO_SYSTEM_RESOURCES;
  }
  *listenFd = fd;
  return ERROR_SUCCESS;
}

// NoPipe becomes ERROR_FILE_NOT_FOUND and Busy becomes ERROR_PIPE_BUSY in the callers.
enum class Reply { NoPipe, Busy, Accepted };

// Connects to a pipe's socket and asks for an instance (kOpenTag) or whether one is free
// (kQueryTag). On Accepted with kOpenTag, `*fd` is the connection.
Reply Ask(const std::u16string& name, char question, int* fd, bool* messageType, DWORD* timeout) {
  // The socket is blocking, so the recv below waits for the server's one answer.
  const std::string path = PipeSocketPath(name);
  const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0)
    return Reply::NoPipe;
  const sockaddr_un address = Address(path);
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(s);
    return error == EAGAIN ? Reply::Busy : Reply::NoPipe;  // a full backlog is a busy pipe
  }
  uint8_t answer[kAnswerSize] = {};
  // MSG_NOSIGNAL turns a server that has already closed into a failed send instead of a SIGPIPE.
  ssize_t n = send(s, &question, 1, MSG_NOSIGNAL);
  if (n == 1) {
    do {
      n = recv(s, answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
  }
  // A short or missing answer counts as no pipe, including a connection that a closed server just
  // dropped.
  if (n != static_cast<ssize_t>(sizeof answer) || (answer[0] != kAcceptedTag && answer[0] != kBusyTag)) {
    close(s);
    return Reply::NoPipe;  // the server went away meanwhile
  }
  *messageType = answer[1] == 'm';
  *timeout = 0;
  for (int i = 0; i < 4; ++i)
    *timeout |= static_cast<DWORD>(answer[2 + i]) << (8 * i);
  // Only an accepted open keeps the connection. A query's connection is closed even when an
  // instance is free.
  if (answer[0] == kAcceptedTag && question == kOpenTag) {
    *fd = s;
    return Reply::Accepted;
  }
  close(s);
  return answer[0] == kAcceptedTag ? Reply::Accepted : Reply::Busy;
}

// Every call on a pipe handle starts here: the calling program's session and the pipe end behind
// the handle; null, with the last error set, for a handle that is none of the program's pipes.
std::shared_ptr<PipeEnd> PipeOfCaller(HANDLE handle, std::shared_ptr<Session>* session) {
  // The handle is looked up in the calling program's session, so handles of other sessions are not
  // found.
  Checkpoint();
  *session = CurrentSession();
  // Other kinds of objects, and unknown handles, fall through to the last error below.
  std::shared_ptr<Object> object = (*session)->Find(handle);
  if (object != nullptr && object->kind == Kind::Pipe)
    return std::static_pointer_cast<PipeEnd>(object);
  // A device is a handle, just not one these calls serve.
  SetLastError(object != nullptr && object->kind == Kind::File ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
  return nullptr;
}

// Runs a request on a pipe end as its handle asks: waited for, or overlapped and reported through
// the OVERLAPPED (also when it finished at once, unless it failed at once).
template <typename Start>
BOOL RunPipeOp(const std::shared_ptr<Session>& session, PipeEnd& end, const std::shared_ptr<PipeOp>& op,
               LPOVERLAPPED overlapped, LPDWORD transferred, Start start) {
  // Records the issuing thread, which CancelPipe can match when callingThreadOnly is set.
  op->thread = CurrentThreadState()->id;
  std::optional<PipeOutcome> outcome;
  if (end.overlapped) {
    // An overlapped handle needs an OVERLAPPED for every request.
    if (overlapped == nullptr)
      return Fail(ERROR_INVALID_PARAMETER, FALSE);
    OverlappedReport report;
    if (!BeginOverlapped(session, end, overlapped, &report))
      return FALSE;
    // The OVERLAPPED becomes the request's key, which CancelPipe receives.
    op->key = overlapped;
    // The report is copied into the callback, so a request that finishes later still reaches the
    // OVERLAPPED, the event and the port after this call has returned.
    op->done = [report](NTSTATUS status, ULONG_PTR information) { report.Report(status, information); };
    outcome = start(op);
    // No outcome means the request is still in flight; done reports it when it ends.
    if (!outcome)
      return Fail(ERROR_IO_PENDING, FALSE);
    // A request that fails at once is not reported through the OVERLAPPED, event or port; the
    // error goes only to the caller.
    if (NT_ERROR(outcome->status))
      return Fail(ErrorFromStatus(outcome->status), FALSE);
    // A warning status (neither success nor error) is reported here and then returned as FALSE
    // with its error at the end.
    report.Report(outcome->status, outcome->information);
  } else {
    struct Waiter {
      std::mutex lock;
      std::condition_variable changed;
      std::optional<PipeOutcome> outcome;
    };
    // The waiter is shared with done, so the callback stays valid on whichever thread ends the
    // request.
    auto waiter = std::make_shared<Waiter>();
    op->done = [waiter](NTSTATUS status, ULONG_PTR information) {
      std::lock_guard<std::mutex> guard(waiter->lock);
      waiter->outcome = PipeOutcome{status, information};
      waiter->changed.notify_all();
    };
    // start may finish at once and return the outcome itself; then no wait is needed.
    outcome = start(op);
    if (!outcome) {
      std::unique_lock<std::mutex> guard(waiter->lock);
      // The predicate covers wake-ups that come before the outcome is stored.
      waiter->changed.wait(guard, [&] { return waiter->outcome.has_value(); });
      outcome = waiter->outcome;
    }
  }
  // For an overlapped request that ended at once, the count is also given here.
  if (transferred != nullptr)
    *transferred = static_cast<DWORD>(outcome->information);
  return NT_SUCCESS(outcome->status) ? TRUE : Fail(ErrorFromStatus(outcome->status), FALSE);
}

// ReadFile and WriteFile on a pipe end: the same checks, then the transfer runs waited or overlapped.
BOOL TransferOnPipe(HANDLE handle, PipeOp&& transfer, LPDWORD transferred, LPOVERLAPPED overlapped) {
  std::shared_ptr<Session> session;
  std::shared_ptr<PipeEnd> end = PipeOfCaller(handle, &session);
  if (end == nullptr)
    return FALSE;
  const bool read = transfer.type == PipeOp::Type::Read;
  // A waited transfer with no count and no OVERLAPPED is passed to Stop.
  if (!end->overlapped && transferred == nullptr && overlapped == nullptr) {
    Stop(read ? "ReadFile on a handle without FILE_FLAG_OVERLAPPED needs lpNumberOfBytesRead"
              : "WriteFile on a handle without FILE_FLAG_OVERLAPPED needs lpNumberOfBytesWritten");
  }
  // A null buffer is accepted only for a zero-length transfer.
  if ((read ? transfer.buffer == nullptr : transfer.data == nullptr) && transfer.length != 0)
    return Fail(ERROR_NOACCESS, FALSE);
  // The request moves to the heap because a pending one outlives this call. The lambda's reference
  // capture of end is only used inside RunPipeOp.
  auto op = std::make_shared<PipeOp>(std::move(transfer));
  return RunPipeOp(session, *end, op, overlapped, transferred,
                   [&](const std::shared_ptr<PipeOp>& issued) { return end->Issue(issued); });
}

}  // namespace

bool PipeServer::Interest(int* fd, short* events) {
  // The lock keeps closed and listenFd consistent with RemoveInstance, which sets closed and hands
  // the descriptor to CloseLater.
  std::lock_guard<std::mutex> guard(g_pipesLock);
  if (closed)
    return false;
  *fd = listenFd;
  *events = POLLIN;
  return true;
}

void PipeServer::OnReady(short revents) {
  UNREFERENCED_PARAMETER(revents);
  for (;;) {
    // Every waiting connection is taken in one wake-up. Each is passed to its own Handshake, which
    // holds the server through shared_from_this.
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      return;  // EAGAIN: nobody else waits
    Watch(std::make_shared<Handshake>(fd, shared_from_this()));
  }
}

void RemoveInstance(PipeServer& server, const PipeEnd* end) {
  std::lock_guard<std::mutex> guard(g_pipesLock);
  auto& instances = server.instances;
  // Instances are removed by identity. An end that is not in the list leaves the list unchanged.
  instances.erase(std::remove_if(instances.begin(), instances.end(), [end](const auto& i) { return i.get() == end; }),
                  instances.end());
  // A server that still has instances, or that is already closed, keeps its name and socket.
  if (!instances.empty() || server.closed)
    return;
  // The last instance went: the name is free again.
  server.closed = true;
  // The map entry is erased only if it still points to this server, so an entry for the same name
  // that names another server stays.
  if (auto it = g_servers.find(server.key); it != g_servers.end() && it->second.get() == &server)
    g_servers.erase(it);
  unlink(server.path.c_str());
  CloseLater(server.listenFd);
}

// A pipe end opened by name: the client side of CreateFileW.
HANDLE OpenPipe(LPCWSTR path, DWORD flags, bool* isPipe) {
  std::u16string name;
  *isPipe = PipeName(path, &name);
  if (!*isPipe)
    return nullptr;
  std::shared_ptr<Session> session = CurrentSession();
  int fd = -1;
  bool messageType = false;
  DWORD timeout = 0;
  switch (Ask(name, kOpenTag, &fd, &messageType, &timeout)) {
    case Reply::NoPipe:
      return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    case Reply::Busy:
      return Fail(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
    case Reply::Accepted:
      break;
  }
  // A client reads bytes until it asks for messages (SetNamedPipeHandleState).
  auto end = std::make_shared<PipeEnd>(nullptr, messageType, false, (flags & FILE_FLAG_OVERLAPPED) != 0);
  end->Attach(fd);
  return session->Insert(end);
}

bool CancelPipe(Object& object, bool callingThreadOnly, const void* key) {
  // The cast holds because callers pass only objects of Kind::Pipe.
  return static_cast<PipeEnd&>(object).Cancel(callingThreadOnly, key);
}

void ClosePipe(Object& object) { static_cast<PipeEnd&>(object).CloseHandle(); }

}  // namespace win32emu::detail

using namespace win32emu::detail;

extern "C" {

HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                               DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  Checkpoint();
  UNREFERENCED_PARAMETER(nOutBufferSize);
  UNREFERENCED_PARAMETER(nInBufferSize);
  UNREFERENCED_PARAMETER(lpSecurityAttributes);
  std::shared_ptr<Session> session = CurrentSession();
  std::u16string name;
  // The length limit counts the whole path, prefix included. A backslash inside the name is
  // refused.
  if (!PipeName(lpName, &name) || std::u16string(lpName).size() > kMaxPipePathChars ||
      name.find(u'\\') != std::u16string::npos) {
    return Fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
  }
  constexpr DWORD kOpenFlags = FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_WRITE_THROUGH |
                               WRITE_DAC | WRITE_OWNER | 0x01000000 /* ACCESS_SYSTEM_SECURITY */;
  // PIPE_ACCESS_DUPLEX covers both direction bits, so this keeps inbound, outbound or both.
  const DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
  const bool messageType = (dwPipeMode & PIPE_TYPE_MESSAGE) != 0;
  const bool messageRead = (dwPipeMode & PIPE_READMODE_MESSAGE) != 0;
  // Message read mode on a byte-type pipe is refused, and so is an instance count outside
  // 1..PIPE_UNLIMITED_INSTANCES.
  if (access == 0 || (dwOpenMode & ~(kOpenFlags | PIPE_ACCESS_DUPLEX)) != 0 ||
      (dwPipeMode & ~static_cast<DWORD>(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT |
                                        PIPE_REJECT_REMOTE_CLIENTS)) != 0 ||
      (messageRead && !messageType) || nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES) {
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  // One-way pipes and non-blocking handles are not provided.
  if (access != PIPE_ACCESS_DUPLEX || (dwPipeMode & PIPE_NOWAIT) != 0)
    return Fail(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);

  std::shared_ptr<PipeServer> server;
  {
    // Lookup, creation and registration happen under one lock, so two creators of the same name
    // share one server.
    std::lock_guard<std::mutex> guard(g_pipesLock);
    if (auto it = g_servers.find(Upcase(name)); it != g_servers.end()) {
      server = it->second;
      // Later instances must match the first one's access and type, and
      // FILE_FLAG_FIRST_PIPE_INSTANCE refuses any existing name.
      if ((dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 || server->accessMode != access ||
          server->messageType != messageType) {
        return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
      }
      // The first creator's nMaxInstances sets the limit; later callers' values are ignored.
      if (server->instances.size() >= server->maxInstances)
        return Fail(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
    } else {
      server = std::make_shared<PipeServer>();
      server->key = Upcase(name);
      server->path = PipeSocketPath(name);
      // The socket is bound before the server is registered, so a failure leaves nothing behind
      // under the name.
      if (const DWORD error = Listen(server->path, &server->listenFd); error != ERROR_SUCCESS)
        return Fail(error, INVALID_HANDLE_VALUE);
      server->accessMode = access;
      server->messageType = messageType;
      server->maxInstances = nMaxInstances;
      // Because of the 50 ms fallback, WaitNamedPipeW's NMPWAIT_USE_DEFAULT_WAIT never gets a
      // time-out of 0 from this program's servers.
      server->defaultTimeout = nDefaultTimeOut != 0 ? nDefaultTimeOut : kDefaultTimeout;
      g_servers[server->key] = server;
      // The reactor calls PipeServer::OnReady whenever clients are waiting on the listening
      // socket.
      Watch(server);
    }
    auto end = std::make_shared<PipeEnd>(server, messageType, messageRead, (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0);
    server->instances.push_back(end);
    SetLastError(ERROR_SUCCESS);
    return session->Insert(end);
  }
}

BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
  std::shared_ptr<Session> session;
  std::shared_ptr<PipeEnd> end = PipeOfCaller(hNamedPipe, &session);
  if (end == nullptr)
    return FALSE;
  // A connect moves no bytes, so RunPipeOp gets no count.
  auto op = std::make_shared<PipeOp>();
  op->type = PipeOp::Type::Connect;
  return RunPipeOp(session, *end, op, lpOverlapped, nullptr,
                   [&](const std::shared_ptr<PipeOp>& issued) { return end->Connect(issued); });
}

BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe) {
  std::shared_ptr<Session> session;
  std::shared_ptr<PipeEnd> end = PipeOfCaller(hNamedPipe, &session);
  if (end == nullptr)
    return FALSE;
  // Completes without waiting; only the status decides the result.
  const NTSTATUS status = end->Disconnect();
  return NT_SUCCESS(status) ? TRUE : Fail(ErrorFromStatus(status), FALSE);
}

BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut) {
  Checkpoint();
  // The returned session is not used here.
  CurrentSession();
  std::u16string name;
  if (!PipeName(lpNamedPipeName, &name))
    return Fail(ERROR_INVALID_NAME, FALSE);
  using Clock = std::chrono::steady_clock;
  // Host time from steady_clock measures the time-out; this does not go through the session's
  // machine time.
  const Clock::time_point start = Clock::now();
  for (;;) {
    int fd = -1;
    bool messageType = false;
    DWORD serverTimeout = 0;
    switch (Ask(name, kQueryTag, &fd, &messageType, &serverTimeout)) {
      case Reply::NoPipe:
        // A pipe that disappears while it is being waited for ends the wait at once.
        return Fail(ERROR_FILE_NOT_FOUND, FALSE);
      case Reply::Accepted:
        return TRUE;
      case Reply::Busy:
        break;
    }
    // The time-out is worked out again on each pass from the latest answer. For example, with
    // nTimeOut 0 and a server default of 50, about 25 polls 2 ms apart run before
    // ERROR_SEM_TIMEOUT.
    const DWORD timeout = nTimeOut == NMPWAIT_USE_DEFAULT_WAIT ? serverTimeout : nTimeOut;
    if (timeout != NMPWAIT_WAIT_FOREVER && Clock::now() - start >= std::chrono::milliseconds(timeout))
      return Fail(ERROR_SEM_TIMEOUT, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                    LPDWORD lpCollectDataTimeout) {
  std::shared_ptr<Session> session;
  std::shared_ptr<PipeEnd> end = PipeOfCaller(hNamedPipe, &session);
  if (end == nullptr)
    return FALSE;
  // Collection applies to clients of remote pipes only.
  if (lpMaxCollectionCount != nullptr || lpCollectDataTimeout != nullptr)
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  // A null mode leaves the handle as it is and succeeds.
  if (lpMode == nullptr)
    return TRUE;
  // Bits other than read mode and PIPE_NOWAIT are refused before PIPE_NOWAIT is rejected as
  // unsupported.
  if ((*lpMode & ~static_cast<DWORD>(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) != 0)
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if ((*lpMode & PIPE_NOWAIT) != 0)
    return Fail(ERROR_NOT_SUPPORTED, FALSE);
  const NTSTATUS status = end->SetReadMode((*lpMode & PIPE_READMODE_MESSAGE) != 0);
  return NT_SUCCESS(status) ? TRUE : Fail(ErrorFromStatus(status), FALSE);
}

BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                          LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage) {
  std::shared_ptr<Session> session;
  std::shared_ptr<PipeEnd> end = PipeOfCaller(hNamedPipe, &session);
  if (end == nullptr)
    return FALSE;
  PipeEnd::Peeked peeked{};
  // A null buffer passes a size of 0, so only the counts are filled.
  const NTSTATUS status = end->Peek(static_cast<uint8_t*>(lpBuffer), lpBuffer != nullptr ? nBufferSize : 0, &peeked);
  if (!NT_SUCCESS(status))
    return Fail(ErrorFromStatus(status), FALSE);
  if (lpBytesRead != nullptr)
    *lpBytesRead = static_cast<DWORD>(peeked.copied);
  if (lpTotalBytesAvail != nullptr)
    *lpTotalBytesAvail = static_cast<DWORD>(peeked.available);
  if (lpBytesLeftThisMessage != nullptr)
    *lpBytesLeftThisMessage = static_cast<DWORD>(peeked.leftInMessage);
  return TRUE;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
  // ReadFile here serves only pipe handles. A device handle gets ERROR_INVALID_FUNCTION from
  // PipeOfCaller.
  PipeOp op;
  op.type = PipeOp::Type::Read;
  op.buffer = static_cast<uint8_t*>(lpBuffer);
  op.length = nNumberOfBytesToRead;
  return TransferOnPipe(hFile, std::move(op), lpNumberOfBytesRead, lpOverlapped);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
  PipeOp op;
  op.type = PipeOp::Type::Write;
  // WriteFile serves only pipe handles too; the data pointer is checked against the length in
  // TransferOnPipe.
  op.data = static_cast<const uint8_t*>(lpBuffer);
  op.length = nNumberOfBytesToWrite;
  return TransferOnPipe(hFile, std::move(op), lpNumberOfBytesWritten, lpOverlapped);
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  std::shared_ptr<Session> session;
  std::shared_ptr<PipeEnd> end = PipeOfCaller(hFile, &session);
  if (end == nullptr)
    return FALSE;
  // Completes without waiting, like DisconnectNamedPipe.
  const NTSTATUS status = end->Flush();
  return NT_SUCCESS(status) ? TRUE : Fail(ErrorFromStatus(status), FALSE);
}

}  // extern "C"
