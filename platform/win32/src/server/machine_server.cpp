// The machine's side of the socket link. One thread accepts; each program has a thread that reads
// its messages and runs them as system calls of its process, and a thread per wait in progress.
// Everything a program sends is checked before use: a message that does not parse, a send the
// program does not take (it stopped reading), or the end of its socket disconnects it and runs
// its process down. The kernel reaches a program's memory only through RemoteSpace: copies go to
// its own Linux process (process_vm_readv/writev, which fail on an address it does not have), and
// views are files of kernel pages it maps itself, inside an area it reserved for them.
#include "win32emu/machine_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "../socket/wire.h"
#include "ntemu/debuglog.h"
#include "ntemu/pnp.h"
#include "ntemu/process.h"
#include "ntemu/registry.h"

namespace win32emu {
namespace {

using wire::Kind;
using wire::Reader;
using wire::Writer;

constexpr uint64_t kMaxViewArea = 1ull << 30;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kUserLimit = 0x0000800000000000ull;  // where a 64-bit program's addresses end
constexpr size_t kMaxWaits = 256;                       // waits in progress per program
constexpr timeval kHelloLimit{5, 0};                    // a connection that has not said hello by then is closed

struct Connection;

// Where a program's addresses end: 4 GiB for a 32-bit one, as under WOW64 with large addresses.
constexpr uint64_t UserLimit(uint8_t pointerBytes) { return pointerBytes == 4 ? (1ull << 32) : kUserLimit; }

// Where a program's memory lies in its Linux process, told by the value it placed at an address
// of its own. A program of the host's own width has its memory at its addresses; one run under a
// user-mode emulator (32-bit code where the host kernel runs none) has it at its addresses plus
// the emulator's base, which is where one of the process's mappings starts.
struct Probe {
  uint8_t pointerBytes = 8;
  uint64_t address = 0;
  uint64_t value = 0;
};

// A program's memory, seen from the machine.
class RemoteSpace final : public ntemu::AddressSpace {
 public:
  RemoteSpace(std::shared_ptr<Connection> connection, uint64_t base, uint64_t bytes, const Probe& probe)
      : connection_(std::move(connection)), base_(base), bytes_(bytes), probe_(probe) {}
  bool Read(void* destination, const void* processSource, size_t length) override;
  bool Write(void* processDestination, const void* source, size_t length) override;
  void* Map(int fd, off_t offset, size_t bytes, bool writable) override;
  void Unmap(void* processAddress, size_t bytes) override;

 private:
  // First fit in the program's view area, a free page left after each view as its guard.
  uint64_t Place(uint64_t bytes);
  // The host address of the program's `address`, or false where it has none (beyond what a
  // program of its width can address, or its memory was not found).
  bool HostAddress(uint64_t address, size_t length, uint64_t* host);
  bool ProbeAt(uint64_t offset);
  void Locate();
  std::shared_ptr<Connection> connection_;
  const uint64_t base_;
  const uint64_t bytes_;
  const Probe probe_;
  std::mutex locateLock_;
  bool located_ = false;  // Locate ran
  bool reachable_ = false;
  uint64_t offset_ = 0;
  std::mutex lock_;
  std::map<uint64_t, uint64_t> placed_;  // address -> bytes with the guard page
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(ntemu::Kernel& k, int s) : kernel(k), socket(s) {}
  ~Connection() { close(socket); }

  ntemu::Kernel& kernel;
  const int socket;
  int pid = 0;
  std::string name;
  std::string user;
  std::mutex processLock;             // process going away, against Programs()
  ntemu::Process* process = nullptr;  // from the hello on; null again once run down
  std::atomic<bool> gone{false};
  std::mutex sendLock;
  std::atomic<size_t> inFlight{0};
  std::mutex waitsLock;
  std::condition_variable waitEnded;
  size_t waits = 0;  // waits in progress, each on a thread of its own
  std::mutex eventsLock;
  uint64_t interfaceHook = 0;
  uint64_t powerHook = 0;
  bool hooked = false;
  bool endAsked = false;  // the program ended itself (kEnd) and waits for the answer
  uint32_t endSeq = 0;

  // Sends, or disconnects a program that does not take what it is sent.
  void Send(const Writer& message, int fd = -1) {
    if (gone.load())
      return;
    std::lock_guard<std::mutex> guard(sendLock);
    if (!wire::SendMessage(socket, message.Data(), fd))
      Disconnect();
  }
  void Disconnect() {
    gone.store(true);
    shutdown(socket, SHUT_RDWR);
  }
};

bool RemoteSpace::ProbeAt(uint64_t offset) {
  uint64_t found = 0;
  if (probe_.address > UINT64_MAX - offset)
    return false;
  iovec local{&found, sizeof found};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(probe_.address + offset)), sizeof found};
  return process_vm_readv(connection_->pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof found) &&
         found == probe_.value;
}

void RemoteSpace::Locate() {
  located_ = true;
  if (ProbeAt(0)) {
    reachable_ = true;
    return;
  }
  std::ifstream maps("/proc/" + std::to_string(connection_->pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const uint64_t start = std::strtoull(line.c_str(), nullptr, 16);
    if (start != 0 && ProbeAt(start)) {
      offset_ = start;
      reachable_ = true;
      return;
    }
  }
  ntemu::AppendUserDebugOutput("machine", "the memory of " + connection_->name +
                                              " was not found in its process: its requests cannot pass buffers\n");
}

bool RemoteSpace::HostAddress(uint64_t address, size_t length, uint64_t* host) {
  const uint64_t limit = UserLimit(probe_.pointerBytes);
  if (address > limit || length > limit - address)
    return false;
  std::lock_guard<std::mutex> guard(locateLock_);
  if (!located_)
    Locate();
  *host = address + offset_;
  return reachable_;
}

bool RemoteSpace::Read(void* destination, const void* processSource, size_t length) {
  uint64_t host = 0;
  if (connection_->gone.load() || !HostAddress(reinterpret_cast<uintptr_t>(processSource), length, &host))
    return false;
  iovec local{destination, length};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(host)), length};
  return process_vm_readv(connection_->pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

bool RemoteSpace::Write(void* processDestination, const void* source, size_t length) {
  uint64_t host = 0;
  if (connection_->gone.load() || !HostAddress(reinterpret_cast<uintptr_t>(processDestination), length, &host))
    return false;
  iovec local{const_cast<void*>(source), length};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(host)), length};
  return process_vm_writev(connection_->pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

uint64_t RemoteSpace::Place(uint64_t bytes) {
  const uint64_t need = bytes + kPage;
  uint64_t at = base_;
  for (const auto& [address, length] : placed_) {
    if (address - at >= need)
      break;
    at = address + length;
  }
  if (at + need > base_ + bytes_)
    return 0;
  placed_[at] = need;
  return at;
}

void* RemoteSpace::Map(int fd, off_t offset, size_t bytes, bool writable) {
  uint64_t address;
  {
    std::lock_guard<std::mutex> guard(lock_);
    address = Place(bytes);
  }
  if (address == 0 || connection_->gone.load())
    return nullptr;
  // The pages' file starts at the block; a view of later pages of it says where in the file.
  Writer message(Kind::MapView, 0);
  message.Put(address)
      .Put(static_cast<uint64_t>(bytes))
      .Put(static_cast<uint64_t>(offset))
      .Put(static_cast<uint8_t>(writable ? 1 : 0));
  connection_->Send(message, fd);
  if (connection_->gone.load()) {
    std::lock_guard<std::mutex> guard(lock_);
    placed_.erase(address);
    return nullptr;
  }
  return reinterpret_cast<void*>(address);
}

void RemoteSpace::Unmap(void* processAddress, size_t bytes) {
  const auto address = reinterpret_cast<uint64_t>(processAddress);
  {
    std::lock_guard<std::mutex> guard(lock_);
    placed_.erase(address);
  }
  Writer message(Kind::UnmapView, 0);
  message.Put(address).Put(static_cast<uint64_t>(bytes));
  connection_->Send(message);
}

// Tells a program why it is not taken, before anything is made for it, and closes. What it sent
// is dropped first, and nothing more can come (a close with unread messages would reset the
// connection, and the program would read the reset instead of the reason).
void Refuse(int socket, const std::string& reason) {
  Writer refusal(Kind::Refused, 0);
  refusal.Str(reason);
  wire::SendMessage(socket, refusal.Data());
  shutdown(socket, SHUT_RD);
  char scratch[256];
  while (recv(socket, scratch, sizeof(scratch), MSG_DONTWAIT) > 0) {
  }
  close(socket);
}

}  // namespace

struct MachineServer::Impl {
  ntemu::Kernel& kernel;
  std::filesystem::path path;
  int listener = -1;
  int wake = -1;
  std::thread acceptor;
  mutable std::mutex lock;
  std::vector<std::shared_ptr<Connection>> connections;
  std::map<const Connection*, std::thread> readers;  // one a connection, while it is served
  std::vector<std::thread> finished;                 // readers that ended, for the acceptor to join

  explicit Impl(ntemu::Kernel& k) : kernel(k) {}
  void Accept();
  void Serve(std::shared_ptr<Connection> connection);
  void JoinFinished();
};

namespace {

// ---- one program's requests ----------------------------------------------------------------

void Reply(Connection& c, Writer& reply) { c.Send(reply); }

bool HandleHello(Connection& c, Reader& in, uint32_t seq) {
  const uint32_t version = in.Get<uint32_t>();
  const uint64_t viewBase = in.Get<uint64_t>();
  const uint64_t viewBytes = in.Get<uint64_t>();
  std::string name = in.Str();
  std::string user = in.Str();
  Probe probe;
  probe.pointerBytes = in.Get<uint8_t>();
  probe.address = in.Get<uint64_t>();
  probe.value = in.Get<uint64_t>();
  if (!in.Ok() || version != wire::kVersion || c.process != nullptr)
    return false;
  const uint64_t limit = UserLimit(probe.pointerBytes);
  if (viewBase % kPage != 0 || viewBytes % kPage != 0 || viewBytes > kMaxViewArea || viewBase == 0 ||
      viewBase > limit || viewBytes > limit - viewBase || name.empty() || name.size() > 256 || user.size() > 256 ||
      (probe.pointerBytes != 4 && probe.pointerBytes != 8) || probe.address == 0 || probe.address >= limit)
    return false;
  c.name = name;
  c.user = user;
  ntemu::Process& process =
      c.kernel.CreateProcess(name, std::make_unique<RemoteSpace>(c.shared_from_this(), viewBase, viewBytes, probe));
  {
    std::lock_guard<std::mutex> guard(c.processLock);
    c.process = &process;
  }
  Writer reply(Kind::Reply, seq);
  reply.Put(static_cast<int32_t>(STATUS_SUCCESS)).Put(static_cast<uint32_t>(getpid()));
  Reply(c, reply);
  return true;
}

HANDLE AsHandle(uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)); }
uint64_t FromHandle(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

bool HandleIoctl(Connection& c, Reader& in, uint32_t seq) {
  const uint64_t id = in.Get<uint64_t>();
  const uint64_t handle = in.Get<uint64_t>();
  const uint32_t code = in.Get<uint32_t>();
  const uint64_t input = in.Get<uint64_t>();
  const uint32_t inputLength = in.Get<uint32_t>();
  const uint64_t output = in.Get<uint64_t>();
  const uint32_t outputLength = in.Get<uint32_t>();
  if (!in.Ok() || id == 0)
    return false;
  std::weak_ptr<Connection> weak = c.shared_from_this();
  c.inFlight.fetch_add(1);
  auto done = [weak, id](NTSTATUS status, ULONG_PTR information) {
    std::shared_ptr<Connection> connection = weak.lock();
    if (connection == nullptr)
      return;
    connection->inFlight.fetch_sub(1);
    Writer completion(Kind::Completion, 0);
    completion.Put(id).Put(static_cast<int32_t>(status)).Put(static_cast<uint64_t>(information));
    connection->Send(completion);
  };
  // Addresses and handles are the program's: the kernel checks the handle in the program's table
  // and reaches the addresses only in the program's own memory.
  const NTSTATUS status = c.process->DeviceIoControlAsync(
      AsHandle(handle), code, reinterpret_cast<const void*>(static_cast<uintptr_t>(input)), inputLength,
      reinterpret_cast<void*>(static_cast<uintptr_t>(output)), outputLength, done,
      reinterpret_cast<const void*>(static_cast<uintptr_t>(id)));
  Writer reply(Kind::Reply, seq);
  reply.Put(static_cast<int32_t>(status));
  Reply(c, reply);
  return true;
}

bool HandleCancel(Connection& c, Reader& in, uint32_t seq) {
  const uint64_t handle = in.Get<uint64_t>();
  const uint32_t scope = in.Get<uint32_t>();
  const uint64_t id = in.Get<uint64_t>();
  if (!in.Ok())
    return false;
  NTSTATUS status;
  if (scope == 0 && id != 0)
    status = c.process->CancelIo(AsHandle(handle), ntemu::Process::CancelScope::RequestKey,
                                 reinterpret_cast<const void*>(static_cast<uintptr_t>(id)));
  else if (scope == 1)
    status = c.process->CancelIo(AsHandle(handle), ntemu::Process::CancelScope::AllThreads);
  else
    return false;
  Writer reply(Kind::Reply, seq);
  reply.Put(static_cast<int32_t>(status));
  Reply(c, reply);
  return true;
}

// A wait runs on a thread of its own, so that the program's other calls go on meanwhile.
bool HandleWait(Connection& c, Reader& in, uint32_t seq) {
  const uint32_t count = in.Get<uint32_t>();
  if (!in.Ok() || count > wire::kMaxWaitHandles)
    return false;
  std::vector<HANDLE> handles(count);
  for (HANDLE& handle : handles)
    handle = AsHandle(in.Get<uint64_t>());
  const bool waitAll = in.Get<uint8_t>() != 0;
  const bool hasTimeout = in.Get<uint8_t>() != 0;
  const int64_t timeoutNs = in.Get<int64_t>();
  const HANDLE alert = AsHandle(in.Get<uint64_t>());
  if (!in.Ok() || (hasTimeout && timeoutNs < 0))
    return false;
  std::lock_guard<std::mutex> guard(c.waitsLock);
  if (c.waits >= kMaxWaits)
    return false;
  ++c.waits;
  std::shared_ptr<Connection> connection = c.shared_from_this();
  // The rundown ends the wait through the process (TerminateWaits), not through the alert, whose
  // handle the program may have closed meanwhile.
  std::thread([connection, handles, waitAll, hasTimeout, timeoutNs, alert, seq] {
    std::optional<ntemu::Duration> timeout;
    if (hasTimeout)
      timeout = std::chrono::nanoseconds(timeoutNs);
    const NTSTATUS status =
        connection->process->WaitForEvents(handles.data(), static_cast<ULONG>(handles.size()), waitAll, timeout, alert);
    Writer reply(Kind::Reply, seq);
    reply.Put(static_cast<int32_t>(status));
    connection->Send(reply);
    std::lock_guard<std::mutex> waitsGuard(connection->waitsLock);
    --connection->waits;
    connection->waitEnded.notify_all();
  }).detach();
  return true;
}

void Subscribe(Connection& c) {
  std::lock_guard<std::mutex> guard(c.eventsLock);
  if (c.hooked)
    return;
  std::weak_ptr<Connection> weak = c.shared_from_this();
  c.interfaceHook = ntemu::SubscribeDeviceInterfaces([weak](const ntemu::DeviceInterfaceChange& change) {
    if (auto connection = weak.lock()) {
      Writer event(Kind::Event, 0);
      event.Put(static_cast<uint32_t>(change.arrival ? 0 : 1)).Put(change.interfaceClass).Str16(change.symbolicLink);
      connection->Send(event);
    }
  });
  c.powerHook = ntemu::pnp::SubscribeSystemPower([weak](ntemu::pnp::SystemPowerEvent power) {
    if (auto connection = weak.lock()) {
      uint32_t kind = 3;  // resumed
      if (power == ntemu::pnp::SystemPowerEvent::Suspending)
        kind = 2;
      else if (power == ntemu::pnp::SystemPowerEvent::SleepFailed)
        kind = 4;
      Writer event(Kind::Event, 0);
      event.Put(kind).Put(GUID{}).Str16({});
      connection->Send(event);
    }
  });
  c.hooked = true;
}

void Unsubscribe(Connection& c) {
  std::lock_guard<std::mutex> guard(c.eventsLock);
  if (!c.hooked)
    return;
  ntemu::UnsubscribeDeviceInterfaces(c.interfaceHook);
  ntemu::pnp::UnsubscribeSystemPower(c.powerHook);
  c.hooked = false;
}

bool HandleRegistry(Connection& c, Kind kind, Reader& in, uint32_t seq) {
  auto& store = ntemu::Registry();
  Writer reply(Kind::Reply, seq);
  const std::string path = in.Str();
  switch (kind) {
    case Kind::CreateKey: {
      const bool isVolatile = in.Get<uint8_t>() != 0;
      if (!in.Ok())
        return false;
      bool created = false;
      const auto result = store.CreateKey(path, isVolatile, &created);
      reply.Put(static_cast<uint32_t>(result)).Put(static_cast<uint8_t>(created ? 1 : 0));
      break;
    }
    case Kind::KeyExists:
      if (!in.Ok())
        return false;
      reply.Put(static_cast<uint8_t>(store.KeyExists(path) ? 1 : 0));
      break;
    case Kind::SubKeys: {
      if (!in.Ok())
        return false;
      const auto keys = store.SubKeys(path);
      reply.Put(static_cast<uint32_t>(keys.size()));
      for (const auto& key : keys)
        reply.Str(key);
      break;
    }
    case Kind::GetValue: {
      const std::string name = in.Str();
      if (!in.Ok())
        return false;
      const auto value = store.GetValue(path, name);
      reply.Put(static_cast<uint8_t>(value ? 1 : 0));
      if (value)
        reply.Str(value->name).Put(value->type).Bytes(value->data.data(), value->data.size());
      break;
    }
    case Kind::SetValue: {
      const std::string name = in.Str();
      const uint32_t type = in.Get<uint32_t>();
      const std::vector<uint8_t> data = in.Bytes();
      if (!in.Ok())
        return false;
      reply.Put(static_cast<uint32_t>(store.SetValue(path, name, type, data)));
      break;
    }
    case Kind::DeleteValue: {
      const std::string name = in.Str();
      if (!in.Ok())
        return false;
      reply.Put(static_cast<uint32_t>(store.DeleteValue(path, name)));
      break;
    }
    default:
      return false;
  }
  Reply(c, reply);
  return true;
}

// One message; false disconnects the program.
bool Handle(Connection& c, const std::vector<uint8_t>& data) {
  Reader in(data.data(), data.size());
  const auto header = in.Get<wire::Header>();
  if (!in.Ok())
    return false;
  const auto kind = static_cast<Kind>(header.kind);
  const uint32_t seq = header.seq;
  if (kind == Kind::Hello)
    return HandleHello(c, in, seq);
  if (c.process == nullptr)
    return false;  // nothing before the hello
  Writer reply(Kind::Reply, seq);
  switch (kind) {
    case Kind::Open: {
      const uint32_t access = in.Get<uint32_t>();
      const std::u16string path = in.Str16();
      if (!in.Ok())
        return false;
      HANDLE handle = nullptr;
      const NTSTATUS status = c.process->OpenDevice(path, &handle, access);
      reply.Put(static_cast<int32_t>(status)).Put(FromHandle(handle));
      break;
    }
    case Kind::Close:
    case Kind::SetEvent:
    case Kind::ResetEvent: {
      const HANDLE handle = AsHandle(in.Get<uint64_t>());
      if (!in.Ok())
        return false;
      NTSTATUS status;
      if (kind == Kind::Close)
        status = c.process->Close(handle);
      else if (kind == Kind::SetEvent)
        status = c.process->SetEvent(handle);
      else
        status = c.process->ResetEvent(handle);
      reply.Put(static_cast<int32_t>(status));
      break;
    }
    case Kind::Ioctl:
      return HandleIoctl(c, in, seq);
    case Kind::Cancel:
      return HandleCancel(c, in, seq);
    case Kind::CreateEvent: {
      const bool manual = in.Get<uint8_t>() != 0;
      const bool initial = in.Get<uint8_t>() != 0;
      if (!in.Ok())
        return false;
      HANDLE handle = nullptr;
      const NTSTATUS status = c.process->CreateEvent(manual, initial, &handle);
      reply.Put(static_cast<int32_t>(status)).Put(FromHandle(handle));
      break;
    }
    case Kind::Wait:
      return HandleWait(c, in, seq);
    case Kind::Interfaces: {
      const GUID interfaceClass = in.Get<GUID>();
      if (!in.Ok())
        return false;
      const auto links = ntemu::EnabledDeviceInterfaces(interfaceClass);
      reply.Put(static_cast<uint32_t>(links.size()));
      for (const auto& link : links)
        reply.Str16(link);
      break;
    }
    case Kind::Subscribe:
      Subscribe(c);
      reply.Put(static_cast<int32_t>(STATUS_SUCCESS));
      break;
    case Kind::CreateKey:
    case Kind::KeyExists:
    case Kind::SubKeys:
    case Kind::GetValue:
    case Kind::SetValue:
    case Kind::DeleteValue:
      return HandleRegistry(c, kind, in, seq);
    case Kind::Now:
      reply.Put(static_cast<int64_t>(c.kernel.Clock().Now().count()));
      break;
    case Kind::Counter: {
      LARGE_INTEGER frequency;
      const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
      reply.Put(static_cast<int64_t>(counter.QuadPart)).Put(static_cast<int64_t>(frequency.QuadPart));
      break;
    }
    case Kind::Debug: {
      const std::string text = in.Str();
      if (!in.Ok() || text.size() > 16384)
        return false;
      ntemu::AppendUserDebugOutput(c.name, text);
      return true;
    }
    case Kind::End:
      // Answered once the process has run down, so that the program still hears the completions
      // of the requests the rundown cancels.
      c.endAsked = true;
      c.endSeq = seq;
      return false;
    default:
      return false;
  }
  Reply(c, reply);
  return true;
}

// Process rundown once the program is gone: its waits are ended, its requests cancelled, its
// handles closed, its views removed.
void RunDown(Connection& c) {
  Unsubscribe(c);
  if (c.process == nullptr) {
    c.Disconnect();
    return;
  }
  c.process->TerminateWaits();
  {
    std::unique_lock<std::mutex> guard(c.waitsLock);
    c.waitEnded.wait(guard, [&] { return c.waits == 0; });
  }
  {
    std::lock_guard<std::mutex> guard(c.processLock);
    c.kernel.DestroyProcess(*c.process);
    c.process = nullptr;
  }
  if (c.endAsked) {
    Writer reply(Kind::Reply, c.endSeq);
    reply.Put(static_cast<int32_t>(STATUS_SUCCESS));
    c.Send(reply);
  }
  c.Disconnect();
}

}  // namespace

void MachineServer::Impl::Serve(std::shared_ptr<Connection> connection) {
  std::vector<uint8_t> data;
  for (;;) {
    int fd = -1;
    if (!wire::ReceiveMessage(connection->socket, &data, &fd))
      break;
    if (fd >= 0) {
      close(fd);  // a program has no descriptor to give the machine
      break;
    }
    const bool hello = connection->process == nullptr;
    if (!Handle(*connection, data))
      break;
    if (hello) {
      const timeval forever{0, 0};  // a program may be quiet as long as it likes once it is one
      setsockopt(connection->socket, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof(forever));
    }
  }
  // A program that left without asking, or sent what does not parse, is not reached again: its
  // pid is not asked for memory once its socket has ended (it cannot be reused before that).
  if (!connection->endAsked)
    connection->Disconnect();
  RunDown(*connection);
  std::lock_guard<std::mutex> guard(lock);
  std::erase(connections, connection);
  // A thread cannot join itself: the acceptor joins it at the next connection.
  if (auto reader = readers.find(connection.get()); reader != readers.end()) {
    finished.push_back(std::move(reader->second));
    readers.erase(reader);
  }
}

void MachineServer::Impl::JoinFinished() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> guard(lock);
    ended.swap(finished);
  }
  for (std::thread& reader : ended)
    reader.join();
}

void MachineServer::Impl::Accept() {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0)
      continue;
    if (fds[1].revents != 0)
      return;
    const int socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    JoinFinished();
    if (socket < 0)
      continue;
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
      close(socket);  // only the machine's own user's programs
      continue;
    }
    const int bufferBytes = 1 << 20;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
    // A connection that never says who it is would hold a place among the programs for good.
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &kHelloLimit, sizeof(kHelloLimit));
    std::lock_guard<std::mutex> guard(lock);
    if (connections.size() >= MachineServer::kMaxPrograms) {
      Refuse(socket, "the machine is full: " + std::to_string(MachineServer::kMaxPrograms) +
                         " programs are connected (end one of them, then try again)");
      continue;
    }
    auto connection = std::make_shared<Connection>(kernel, socket);
    connection->pid = peer.pid;
    connections.push_back(connection);
    readers.emplace(connection.get(), std::thread([this, connection] { Serve(connection); }));
  }
}

MachineServer::MachineServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<MachineServer> MachineServer::Start(ntemu::Kernel& kernel, const std::filesystem::path& socketPath,
                                                    std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  if (path.size() >= sizeof(address.sun_path)) {
    *error = "socket path too long for a local socket: " + path + " (choose a shorter state folder)";
    return nullptr;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    *error = "cannot make a local socket";
    return nullptr;
  }
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // A socket file is there: a machine answers on it, or it is left from one that is gone.
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool answered = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(probe);
    if (answered) {
      close(listener);
      *error = "a machine is already running at " + path + " (stop it first: ruvokel-machine stop)";
      return nullptr;
    }
    unlink(path.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(listener);
      *error = "cannot listen at " + path + ": " + strerror(errno);
      return nullptr;
    }
  }
  chmod(path.c_str(), 0600);
  if (listen(listener, 16) != 0) {
    close(listener);
    *error = "cannot listen at " + path;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(kernel);
  impl->path = socketPath;
  impl->listener = listener;
  impl->wake = eventfd(0, EFD_CLOEXEC);
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->Accept(); });
  return std::unique_ptr<MachineServer>(new MachineServer(std::move(impl)));
}

MachineServer::~MachineServer() {
  const uint64_t one = 1;
  (void)!write(impl_->wake, &one, sizeof(one));
  impl_->acceptor.join();
  close(impl_->listener);
  unlink(impl_->path.c_str());
  std::vector<std::thread> readers;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    for (const auto& connection : impl_->connections)
      connection->Disconnect();
    for (auto& [connection, reader] : impl_->readers)
      readers.push_back(std::move(reader));
    impl_->readers.clear();
  }
  for (std::thread& reader : readers)
    reader.join();
  impl_->JoinFinished();
  close(impl_->wake);
}

std::vector<MachineServer::Program> MachineServer::Programs() const {
  std::vector<Program> programs;
  std::lock_guard<std::mutex> guard(impl_->lock);
  for (const auto& connection : impl_->connections) {
    // A program being run down is still listed: its views and requests are what is left of it.
    std::lock_guard<std::mutex> processGuard(connection->processLock);
    if (connection->process == nullptr)
      continue;
    programs.push_back(
        {connection->name, connection->pid, connection->process->ViewCount(), connection->inFlight.load()});
  }
  return programs;
}

}  // namespace win32emu
