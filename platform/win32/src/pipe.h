// Named pipes between programs, as real local sockets (AF_UNIX, SOCK_SEQPACKET) in a folder of the
// user's (pipe_names.cpp), so that programs in separate processes reach each other.
//
// A pipe's server program binds the name's socket and keeps the instances; a client's CreateFileW
// connects and asks for an instance, and the server's reactor binds the connection to a listening
// instance or answers busy. On a connection every packet starts with a tag byte:
//
//   client -> server, first packet   'O' open an instance, 'Q' ask whether one is free (WaitNamedPipeW)
//   server -> client, answer         'A' type timeout (accepted / free), 'B' timeout (busy); type 'm'
//                                    or 'b', the default time-out as 4 bytes, little-endian
//   either way                       'F' fragment of a message, more follows; 'M' its last fragment
//   server -> client                 'X' the server disconnected the instance (unread data is
//                                    discarded, as DisconnectNamedPipe does); 'K' the server closed
//                                    its handle (data before it stays readable)
//
// A writer sends each WriteFile as one message (fragments of at most kPipeFragment bytes); a
// byte-mode reader reads across message boundaries. Packets read from the socket wait in the
// end's own queue until a read takes them.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "nt/status.h"
#include "objects.h"
#include "pipe_reactor.h"

// Statuses of the pipe file system (the kernel's tokens; nt/status.h has no pipes).
#define STATUS_INVALID_PIPE_STATE RUVO_NTSTATUS(0xC00000AD)
#define STATUS_PIPE_BUSY          RUVO_NTSTATUS(0xC00000AE)
#define STATUS_PIPE_DISCONNECTED  RUVO_NTSTATUS(0xC00000B0)
#define STATUS_PIPE_CLOSING       RUVO_NTSTATUS(0xC00000B1)
#define STATUS_PIPE_CONNECTED     RUVO_NTSTATUS(0xC00000B2)
#define STATUS_PIPE_LISTENING     RUVO_NTSTATUS(0xC00000B3)
#define STATUS_PIPE_BROKEN        RUVO_NTSTATUS(0xC000014B)

namespace win32emu::detail {

inline constexpr size_t kPipeFragment = 64 * 1024;

// The socket file of a pipe name (what follows "\\.\pipe\"), in PipeFolder(); made on demand.
std::string PipeSocketPath(const std::u16string& pipeName);

// One request on a pipe end, from its issue to its end (`done` runs once, for queued requests).
struct PipeOp {
  enum class Type { Read, Write, Connect };
  Type type;
  uint8_t* buffer = nullptr;      // read
  const uint8_t* data = nullptr;  // write
  size_t length = 0;
  size_t sent = 0;            // write: bytes already on the socket
  const void* key = nullptr;  // the OVERLAPPED it was issued with (CancelIoEx), or null
  DWORD thread = 0;           // the issuing thread (CancelIo)
  std::function<void(NTSTATUS status, ULONG_PTR information)> done;
};

struct PipeOutcome {
  NTSTATUS status;
  ULONG_PTR information;
};

struct PipeServer;

// One end of a pipe instance: a server end (CreateNamedPipeW) or a client end (CreateFileW).
class PipeEnd : public IoObject, public ReactorWatcher, public std::enable_shared_from_this<PipeEnd> {
 public:
  PipeEnd(std::shared_ptr<PipeServer> server, bool messageType, bool messageRead, bool isOverlapped);
  ~PipeEnd() override;

  bool IsServer() const { return server_ != nullptr; }
  bool MessageType() const { return messageType_; }

  // Runs the request at once when it can (the outcome), else queues it behind the others of its
  // kind (nullopt; `done` reports it later).
  std::optional<PipeOutcome> Issue(const std::shared_ptr<PipeOp>& op);
  // ConnectNamedPipe: the outcome now, or nullopt when the connect waits for a client.
  std::optional<PipeOutcome> Connect(const std::shared_ptr<PipeOp>& op);
  NTSTATUS Disconnect();
  NTSTATUS SetReadMode(bool message);
  struct Peeked {
    size_t copied, available, leftInMessage;
  };
  NTSTATUS Peek(uint8_t* buffer, size_t length, Peeked* peeked);
  // FlushFileBuffers: waits until the other end has read everything written so far.
  NTSTATUS Flush();
  // Cancels queued requests (all, the calling thread's, or the one issued with `key`); whether
  // any matched.
  bool Cancel(bool callingThreadOnly, const void* requestKey);
  // The program closed its handle.
  void CloseHandle();

  // Server side, from the reactor: whether the instance takes a new client, and binding it. The
  // client's answer goes out under the end's lock, so nothing the server writes overtakes it;
  // false (nothing bound) when the client has gone already.
  bool Listening(bool* connectWaiting);
  bool Bind(int fd, const uint8_t* answer, size_t answerSize);
  // Client side, after the handshake.
  void Attach(int fd);

  bool Interest(int* fd, short* events) override;
  void OnReady(short revents) override;

 private:
  enum class State { Listening, Connected, Disconnected };
  struct Chunk {
    std::vector<uint8_t> bytes;
    size_t offset;
    bool endOfMessage;
  };
  using Completions = std::vector<std::pair<std::shared_ptr<PipeOp>, PipeOutcome>>;

  void Pump();
  bool TryRead(PipeOp& op, PipeOutcome* outcome);
  enum class Sent { Done, Blocked, Broken };
  Sent SendSome(PipeOp& op);
  NTSTATUS ReadBlocker() const;
  NTSTATUS WriteBlocker() const;
  void Progress(Completions* completions);
  void FailAll(NTSTATUS status, Completions* completions);
  void DropSocket();
  void SendNotice(char tag);
  void WatchWhileConnected();
  static void Run(Completions& completions);

  const std::shared_ptr<PipeServer> server_;
  const bool messageType_;
  std::mutex lock_;
  bool messageRead_;
  State state_;
  int fd_ = -1;
  bool peerGone_ = false;   // the other end closed (or its program ended)
  bool lingering_ = false;  // server handle closed while a client holds the instance
  bool handleClosed_ = false;
  bool writeBlocked_ = false;
  bool watched_ = false;  // the reactor knows the end
  char notice_ = 0;       // a notice that waits for room on the socket
  std::deque<Chunk> incoming_;
  std::deque<std::shared_ptr<PipeOp>> reads_, writes_;
  std::shared_ptr<PipeOp> connect_;
};

// A pipe as its server program keeps it: the name's listening socket and the instances (closed
// instances stay while a client still holds them, and count towards the limit).
struct PipeServer : ReactorWatcher, std::enable_shared_from_this<PipeServer> {
  std::u16string key;  // the name, upper case
  std::string path;
  int listenFd = -1;
  DWORD accessMode = 0;
  bool messageType = false;
  DWORD maxInstances = 0;
  DWORD defaultTimeout = 0;
  bool closed = false;  // under the pipes' lock
  std::vector<std::shared_ptr<PipeEnd>> instances;

  bool Interest(int* fd, short* events) override;
  void OnReady(short revents) override;
};

// The instance is gone for good: the pipe goes with its last one.
void RemoveInstance(PipeServer& server, const PipeEnd* end);

}  // namespace win32emu::detail
