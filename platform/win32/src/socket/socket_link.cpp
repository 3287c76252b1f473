// The program's side of the socket link. Calls are messages answered by the machine; a reader
// thread takes the answers, maps and unmaps the views the machine sends (before anything sent
// after them is looked at, so a request that answers with a view's address finds it mapped), and
// hands completions and machine events to a thread that runs them in order (a completion may
// call the link again, which the reader must stay free to answer).
#include "win32emu/socket_link.h"

#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "nt/status.h"
#include "wire.h"

namespace win32emu {
namespace {

using wire::Kind;
using wire::Reader;
using wire::Writer;

// The status that requests answer once the link is ending or the machine has gone, and also when
// an answer is cut short.
constexpr NTSTATUS kProcessEnded = RUVO_NTSTATUS(0xC000010A);  // STATUS_PROCESS_IS_TERMINATING
constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kNotFound = RUVO_NTSTATUS(0xC0000225);   // STATUS_NOT_FOUND
constexpr NTSTATUS kCancelled = RUVO_NTSTATUS(0xC0000120);  // STATUS_CANCELLED
// 64 MiB of address space, reserved without access when the link is made. Only views the machine
// sends are mapped inside it.
constexpr size_t kViewArea = 64u << 20;                     // room for the views of kernel pages

// The user name sent in the hello when the caller gives none. Without a password entry it falls
// back to the numeric id, e.g. "uid1000".
std::string HostLoginName() {
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr)
    return entry->pw_name;
  return "uid" + std::to_string(getuid());
}

// Two 32-bit random draws are combined, one shifted into the high half, then XORed with a fixed
// constant.
uint64_t RandomProbe() {
  std::random_device source;
  return (static_cast<uint64_t>(source()) << 32) ^ source() ^ 0x5255564F4B454C00ull;
}

// The three helpers widen pointers and handles to the wire's 64-bit fields and back.
uint64_t Address(const void* pointer) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)); }
uint64_t FromHandle(HANDLE handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }
HANDLE AsHandle(uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)); }

class SocketLink final : public MachineLink {
 public:
  // Takes ownership of the connected socket and the reserved area. End closes the socket, and the
  // destructor unmaps the area.
  SocketLink(int socket, std::string name, std::string user, void* area)
      : socket_(socket),
        name_(std::move(name)),
        user_(std::move(user)),
        area_(static_cast<unsigned char*>(area)),
        probe_(RandomProbe()) {}
  // End joins the reader first, so no MapView can land in the area after it is unmapped.
  ~SocketLink() override {
    End();
    munmap(area_, kViewArea);
  }

  // The hello: the machine learns who the program is and where its views go.
  bool Start(std::string* error) {
    // Both threads start before the hello, because Call waits for the reader to deliver the reply.
    reader_ = std::thread([this] { ReadMessages(); });
    runner_ = std::thread([this] { RunCallbacks(); });
    Writer hello(Kind::Hello, 0);
    hello.Put(wire::kVersion).Put(Address(area_)).Put(static_cast<uint64_t>(kViewArea)).Str(name_).Str(user_);
    // The pointer size and the probe's address and value travel with the hello.
    hello.Put(static_cast<uint8_t>(sizeof(void*))).Put(Address(&probe_)).Put(probe_);
    std::vector<uint8_t> answer;
    // A failed hello means the socket closed. Waiting for machineGone_ makes sure the reader has
    // already stored any Refused reason that arrived before the close.
    if (!Call(hello, &answer)) {
      std::unique_lock<std::mutex> guard(lock_);
      answered_.wait(guard, [&] { return machineGone_; });  // the machine has ended the connection
      *error = !refusal_.empty() ? refusal_ : "the machine did not accept the program (another version of the link?)";
      return false;
    }
    Reader in(answer.data(), answer.size());
    // The reply is the header, an NTSTATUS and the machine's process id.
    in.Get<wire::Header>();
    const NTSTATUS status = in.Get<int32_t>();
    const auto machinePid = in.Get<uint32_t>();
    if (!in.Ok() || status != kSuccess) {
      *error = "the machine refused the program";
      return false;
    }
    // Where the host restricts who may read a process's memory, the machine may read ours.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(machinePid), 0, 0, 0);
    return true;
  }

  std::string ProcessName() const override { return name_; }
  std::string UserName() const override { return user_; }

  NTSTATUS OpenDevice(const std::u16string& ntPath, ACCESS_MASK access, HANDLE* handle) override {
    Writer request(Kind::Open, 0);
    request.Put(static_cast<uint32_t>(access)).Str16(ntPath);
    // The request carries the access mask and then the NT path as UTF-16.
    return StatusAndHandle(request, handle);
  }
  NTSTATUS Close(HANDLE handle) override { return HandleCall(Kind::Close, handle); }

  NTSTATUS DeviceIoControl(HANDLE device, ULONG code, const void* input, ULONG inputLength, void* output,
                           ULONG outputLength, const void* requestKey, Completion done) override {
    // Once End has begun, the completion runs at once on the calling thread, and the request is
    // never sent.
    if (ending_.load()) {
      done(kProcessEnded, 0);
      return kProcessEnded;
    }
    uint64_t id;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!machineGone_) {
        // Request ids start at 1, so 0 can mark the case of the machine already being gone. The
        // request is recorded before sending, so a Completion that arrives before the reply still
        // finds it.
        id = nextRequest_++;
        requests_[id] = Request{device, requestKey, std::this_thread::get_id(), std::move(done)};
      } else {
        id = 0;
      }
    }
    if (id == 0) {
      done(kProcessEnded, 0);
      return kProcessEnded;
    }
    // Buffers go by address and length, not by content, so the caller's buffers must stay valid
    // until the completion runs.
    Writer request(Kind::Ioctl, 0);
    request.Put(id)
        .Put(FromHandle(device))
        .Put(static_cast<uint32_t>(code))
        .Put(Address(input))
        .Put(static_cast<uint32_t>(inputLength));
    request.Put(Address(output)).Put(static_cast<uint32_t>(outputLength));
    std::vector<uint8_t> answer;
    if (!Call(request, &answer))
      return kProcessEnded;  // the request's completion runs when the link ends
    // This is only the status in the immediate reply. The final status and byte count arrive
    // through done.
    return StatusOf(answer);
  }

  NTSTATUS CancelIo(HANDLE device, CancelScope scope, const void* requestKey) override {
    // All threads' requests on the device go in one message with mode 1 and id 0. The machine
    // matches them itself.
    if (scope == CancelScope::AllThreads) {
      Writer request(Kind::Cancel, 0);
      request.Put(FromHandle(device)).Put(static_cast<uint32_t>(1)).Put(static_cast<uint64_t>(0));
      return StatusCall(request);
    }
    // The machine knows requests by number; which thread issued one and with which key is ours.
    std::vector<uint64_t> ids;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (const auto& [id, request] : requests_) {
        const bool match =
            scope == CancelScope::RequestKey ? request.key == requestKey : request.thread == std::this_thread::get_id();
        // The RequestKey scope with a null key matches nothing, so it returns kNotFound.
        if (request.device == device && match && (scope != CancelScope::RequestKey || requestKey != nullptr))
          ids.push_back(id);
      }
    }
    // The result stays kNotFound unless at least one id was cancelled. Any other failure returns
    // at once, and the ids after it are not sent.
    NTSTATUS result = kNotFound;
    for (const uint64_t id : ids) {
      Writer request(Kind::Cancel, 0);
      request.Put(FromHandle(device)).Put(static_cast<uint32_t>(0)).Put(id);
      const NTSTATUS status = StatusCall(request);
      if (status == kSuccess)
        result = kSuccess;
      else if (status != kNotFound)
        return status;
    }
    return result;
  }

  NTSTATUS CreateEvent(bool manualReset, bool initialState, HANDLE* handle) override {
    Writer request(Kind::CreateEvent, 0);
    request.Put(static_cast<uint8_t>(manualReset ? 1 : 0)).Put(static_cast<uint8_t>(initialState ? 1 : 0));
    return StatusAndHandle(request, handle);
  }
  NTSTATUS SetEvent(HANDLE event) override { return HandleCall(Kind::SetEvent, event); }
  NTSTATUS ResetEvent(HANDLE event) override { return HandleCall(Kind::ResetEvent, event); }
  NTSTATUS WaitForEvents(const HANDLE* events, ULONG count, bool waitAll, std::optional<Duration> timeout,
                         HANDLE alert) override {
    // Too many handles are refused here, before anything is sent.
    if (count > wire::kMaxWaitHandles)
      return RUVO_NTSTATUS(0xC000000D);  // STATUS_INVALID_PARAMETER
    Writer request(Kind::Wait, 0);
    request.Put(static_cast<uint32_t>(count));
    for (ULONG i = 0; i < count; ++i)
      request.Put(FromHandle(events[i]));
    // The timeout is sent as a presence flag and a tick count (0 when absent), and the alert
    // handle goes last.
    request.Put(static_cast<uint8_t>(waitAll ? 1 : 0)).Put(static_cast<uint8_t>(timeout ? 1 : 0));
    request.Put(static_cast<int64_t>(timeout ? timeout->count() : 0)).Put(FromHandle(alert));
    return StatusCall(request);
  }

  std::vector<std::u16string> EnabledDeviceInterfaces(const GUID& interfaceClass) override {
    Writer request(Kind::Interfaces, 0);
    request.Put(interfaceClass);
    return CallForList<std::u16string>(request, [](Reader& in) { return in.Str16(); });
  }
  // The machine is asked only once, on the first subscription. subscribed_ never goes back to
  // false, so later listeners after every unsubscription send nothing new.
  uint64_t SubscribeMachineEvents(MachineEventListener listener) override {
    bool first;
    uint64_t id;
    {
      std::lock_guard<std::mutex> guard(listenersLock_);
      first = !subscribed_;
      subscribed_ = true;
      id = nextListener_++;
      listeners_.emplace(id, std::move(listener));
    }
    if (first) {
      Writer request(Kind::Subscribe, 0);
      StatusCall(request);
    }
    return id;
  }
  // Only removes the listener; events keep coming from the machine and meet an empty map.
  void UnsubscribeMachineEvents(uint64_t subscription) override {
    std::lock_guard<std::mutex> guard(listenersLock_);
    listeners_.erase(subscription);
  }

  ruvo::registry::Result CreateKey(const std::string& path, bool isVolatile, bool* created) override {
    Writer request(Kind::CreateKey, 0);
    request.Str(path).Put(static_cast<uint8_t>(isVolatile ? 1 : 0));
    std::vector<uint8_t> answer;
    if (!Call(request, &answer))
      return ruvo::registry::Result::kIoError;
    Reader in(answer.data(), answer.size());
    in.Get<wire::Header>();
    // The answer carries the result and then a created flag. A short answer turns the result into
    // kIoError.
    const auto result = static_cast<ruvo::registry::Result>(in.Get<uint32_t>());
    const bool wasCreated = in.Get<uint8_t>() != 0;
    if (created != nullptr)
      *created = wasCreated;
    return in.Ok() ? result : ruvo::registry::Result::kIoError;
  }
  bool KeyExists(const std::string& path) override {
    Writer request(Kind::KeyExists, 0);
    request.Str(path);
    std::vector<uint8_t> answer;
    if (!Call(request, &answer))
      return false;
    Reader in(answer.data(), answer.size());
    in.Get<wire::Header>();
    // Failure to call, a zero flag or a short answer all read as "does not exist".
    return in.Get<uint8_t>() != 0 && in.Ok();
  }
  std::vector<std::string> SubKeys(const std::string& path) override {
    Writer request(Kind::SubKeys, 0);
    request.Str(path);
    return CallForList<std::string>(request, [](Reader& in) { return in.Str(); });
  }
  std::optional<ruvo::registry::Value> GetValue(const std::string& path, const std::string& name) override {
    Writer request(Kind::GetValue, 0);
    request.Str(path).Str(name);
    std::vector<uint8_t> answer;
    if (!Call(request, &answer))
      return std::nullopt;
    Reader in(answer.data(), answer.size());
    in.Get<wire::Header>();
    // A zero presence byte means no such value. Otherwise the answer carries the name, type and
    // raw bytes.
    if (in.Get<uint8_t>() == 0 || !in.Ok())
      return std::nullopt;
    ruvo::registry::Value value;
    value.name = in.Str();
    value.type = in.Get<uint32_t>();
    value.data = in.Bytes();
    if (!in.Ok())
      return std::nullopt;
    return value;
  }
  ruvo::registry::Result SetValue(const std::string& path, const std::string& name, uint32_t type,
                                  const std::vector<uint8_t>& data) override {
    Writer request(Kind::SetValue, 0);
    request.Str(path).Str(name).Put(type).Bytes(data.data(), data.size());
    return RegistryCall(request);
  }
  ruvo::registry::Result DeleteValue(const std::string& path, const std::string& name) override {
    Writer request(Kind::DeleteValue, 0);
    request.Str(path).Str(name);
    return RegistryCall(request);
  }

  Duration Now() override {
    Writer request(Kind::Now, 0);
    std::vector<uint8_t> answer;
    // A failed call reads as time zero.
    if (!Call(request, &answer))
      return Duration(0);
    Reader in(answer.data(), answer.size());
    in.Get<wire::Header>();
    return Duration(in.Get<int64_t>());
  }
  LONGLONG PerformanceCounter(LONGLONG* frequency) override {
    Writer request(Kind::Counter, 0);
    std::vector<uint8_t> answer;
    LONGLONG counter = 0;
    // When the call fails, the counter reads 0 at 10,000,000 per second.
    LONGLONG perSecond = 10000000;
    if (Call(request, &answer)) {
      Reader in(answer.data(), answer.size());
      in.Get<wire::Header>();
      counter = in.Get<int64_t>();
      perSecond = in.Get<int64_t>();
    }
    if (frequency != nullptr)
      *frequency = perSecond;
    return counter;
  }

  // Fire and forget: no sequence number and no answer, and it skips the ending_ check. Text over
  // 16384 bytes is cut. sendLock_ keeps the message whole among concurrent senders.
  void DebugOutput(const std::string& text) override {
    Writer message(Kind::Debug, 0);
    message.Str(text.size() > 16384 ? text.substr(0, 16384) : text);
    std::lock_guard<std::mutex> guard(sendLock_);
    wire::SendMessage(socket_, message.Data(), -1, true);
  }

  // ended_ makes a second End return at once. ending_ makes ordinary calls fail, but CallAlways
  // still sends End and waits for its answer. Shutting down the socket ends the reader, which runs
  // MachineGone. Only then is the runner stopped, and it drains every queued callback before it
  // exits.
  void End() override {
    if (ended_.exchange(true))
      return;
    // The machine runs the process down, sending the completions of what that cancels, then
    // answers. Calls made meanwhile (a completion setting an event) fail at once.
    ending_.store(true);
    Writer request(Kind::End, 0);
    std::vector<uint8_t> answer;
    CallAlways(request, &answer);
    shutdown(socket_, SHUT_RDWR);
    reader_.join();
    {
      std::lock_guard<std::mutex> guard(callbacksLock_);
      stopping_ = true;
      callbacksChanged_.notify_all();
    }
    runner_.join();
    close(socket_);
  }

 private:
  // Remembered per request id, so that CancelIo can select requests by device, key or thread.
  struct Request {
    HANDLE device;
    const void* key;
    std::thread::id thread;
    Completion done;
  };
  // Each waiting call has its own slot. The reader sets arrived, and MachineGone sets lost.
  struct Answer {
    bool arrived = false;
    bool lost = false;
    std::vector<uint8_t> data;
  };

  // A request answered by a count and that many items; empty when the call fails or the answer
  // is cut short.
  template <typename Item, typename ReadItem>
  std::vector<Item> CallForList(const Writer& request, ReadItem readItem) {
    std::vector<Item> items;
    std::vector<uint8_t> answer;
    if (!Call(request, &answer))
      return items;
    Reader in(answer.data(), answer.size());
    in.Get<wire::Header>();
    // Reading stops at the first short field, and a short answer returns an empty list instead of
    // a partial one.
    const uint32_t count = in.Get<uint32_t>();
    for (uint32_t i = 0; i < count && in.Ok(); ++i)
      items.push_back(readItem(in));
    if (!in.Ok())
      items.clear();
    return items;
  }

  bool Call(const Writer& request, std::vector<uint8_t>* answer) {
    // Refused once End has begun; CallAlways is used only by End itself.
    if (ending_.load())
      return false;
    return CallAlways(request, answer);
  }

  // Sends and waits for the answer; false when the machine is gone.
  bool CallAlways(const Writer& request, std::vector<uint8_t>* answer) {
    // The slot is registered under its sequence number before sending, so the reply always finds
    // it.
    auto slot = std::make_shared<Answer>();
    std::vector<uint8_t> data = request.Data();
    uint32_t seq;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (machineGone_)
        return false;
      seq = nextSeq_++;
      answers_[seq] = slot;
    }
    // The sequence number is patched into the already-encoded header, at the header's seq offset.
    memcpy(data.data() + offsetof(wire::Header, seq), &seq, sizeof(seq));
    bool sent;
    {
      std::lock_guard<std::mutex> guard(sendLock_);
      sent = wire::SendMessage(socket_, data, -1, true);
    }
    // If the send fails, the slot is removed, and the machine never sees the request.
    std::unique_lock<std::mutex> guard(lock_);
    if (!sent) {
      answers_.erase(seq);
      return false;
    }
    // All calls share answered_. notify_all wakes every waiter, and each one checks only its own
    // slot.
    answered_.wait(guard, [&] { return slot->arrived || slot->lost; });
    answers_.erase(seq);
    if (slot->lost)
      return false;
    *answer = std::move(slot->data);
    return true;
  }

  static NTSTATUS StatusOf(const std::vector<uint8_t>& answer) {
    Reader in(answer.data(), answer.size());
    in.Get<wire::Header>();
    const NTSTATUS status = in.Get<int32_t>();
    // An answer too short to hold a status reads as kProcessEnded.
    return in.Ok() ? status : kProcessEnded;
  }
  NTSTATUS StatusCall(const Writer& request) {
    std::vector<uint8_t> answer;
    return Call(request, &answer) ? StatusOf(answer) : kProcessEnded;
  }
  NTSTATUS HandleCall(Kind kind, HANDLE handle) {
    Writer request(kind, 0);
    request.Put(FromHandle(handle));
    return StatusCall(request);
  }
  NTSTATUS StatusAndHandle(const Writer& request, HANDLE* handle) {
    std::vector<uint8_t> answer;
    if (!Call(request, &answer))
      return kProcessEnded;
    Reader in(answer.data(), answer.size());
    in.Get<wire::Header>();
    const NTSTATUS status = in.Get<int32_t>();
    const uint64_t value = in.Get<uint64_t>();
    // *handle is written only when the whole answer arrived, and then even when the status is a
    // failure.
    if (!in.Ok())
      return kProcessEnded;
    *handle = AsHandle(value);
    return status;
  }
  ruvo::registry::Result RegistryCall(const Writer& request) {
    std::vector<uint8_t> answer;
    if (!Call(request, &answer))
      return ruvo::registry::Result::kIoError;
    Reader in(answer.data(), answer.size());
    in.Get<wire::Header>();
    const auto result = static_cast<ruvo::registry::Result>(in.Get<uint32_t>());
    return in.Ok() ? result : ruvo::registry::Result::kIoError;
  }

  // The only way completions and events reach the runner. The reader never runs them itself.
  void Queue(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(callbacksLock_);
    callbacks_.push_back(std::move(callback));
    callbacksChanged_.notify_all();
  }

  // Callbacks run one at a time in queue order, with no lock held, so a callback may call the link
  // again or queue more work. The thread returns only when stopping_ is set and the queue is
  // empty.
  void RunCallbacks() {
    for (;;) {
      std::function<void()> callback;
      {
        std::unique_lock<std::mutex> guard(callbacksLock_);
        callbacksChanged_.wait(guard, [&] { return stopping_ || !callbacks_.empty(); });
        if (callbacks_.empty())
          return;
        callback = std::move(callbacks_.front());
        callbacks_.pop_front();
      }
      callback();
    }
  }

  // A view the machine sends lies in the area reserved for views, or is not mapped at all.
  bool InArea(uint64_t address, uint64_t bytes) const {
    // Page-aligned and inside the area. With base B, address B + 0x1000 and 0x2000 bytes pass.
    // Comparing address - base with kViewArea - bytes never forms address + bytes, which could
    // overflow.
    const uint64_t base = Address(area_);
    return address % 4096 == 0 && bytes % 4096 == 0 && bytes > 0 && address >= base && bytes <= kViewArea &&
           address - base <= kViewArea - bytes;
  }

  // MAP_FIXED replaces whatever part of the reserved area lies there. The file descriptor is
  // closed in every case, because a mapping keeps its own reference to the file.
  void MapView(Reader& in, int fd) {
    const uint64_t address = in.Get<uint64_t>();
    const uint64_t bytes = in.Get<uint64_t>();
    const uint64_t offset = in.Get<uint64_t>();
    const bool writable = in.Get<uint8_t>() != 0;
    if (in.Ok() && fd >= 0 && InArea(address, bytes)) {
      mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), static_cast<size_t>(bytes),
           writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(offset));
    }
    // Closed here even when the view was refused, so the caller must not close it again.
    if (fd >= 0)
      close(fd);
  }

  // Requests outside the area, or that do not parse, are ignored.
  void UnmapView(Reader& in) {
    const uint64_t address = in.Get<uint64_t>();
    const uint64_t bytes = in.Get<uint64_t>();
    if (in.Ok() && InArea(address, bytes)) {
      // Back to reserved: nothing else of the program's lands there.
      mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), static_cast<size_t>(bytes), PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    }
  }

  // Messages are handled in arrival order on this one thread. A view sent before a reply is
  // therefore mapped before the waiting call wakes.
  void ReadMessages() {
    std::vector<uint8_t> data;
    for (;;) {
      int fd = -1;
      if (!wire::ReceiveMessage(socket_, &data, &fd))
        break;
      Reader in(data.data(), data.size());
      const auto header = in.Get<wire::Header>();
      // A message too short for a header is dropped, and any descriptor it carried is closed.
      if (!in.Ok()) {
        if (fd >= 0)
          close(fd);
        continue;
      }
      switch (static_cast<Kind>(header.kind)) {
        // The data is copied into the waiting slot. A reply whose sequence number has no waiter,
        // for example after a failed send, is dropped.
        case Kind::Reply: {
          std::lock_guard<std::mutex> guard(lock_);
          auto it = answers_.find(header.seq);
          if (it != answers_.end()) {
            it->second->data = data;
            it->second->arrived = true;
            answered_.notify_all();
          }
          break;
        }
        // A Completion that is short or has an unknown id is dropped. The request is removed here,
        // so its completion is queued at most once.
        case Kind::Completion: {
          const uint64_t id = in.Get<uint64_t>();
          const NTSTATUS status = in.Get<int32_t>();
          const uint64_t information = in.Get<uint64_t>();
          Completion done;
          {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = requests_.find(id);
            if (in.Ok() && it != requests_.end()) {
              done = std::move(it->second.done);
              requests_.erase(it);
            }
          }
          if (done)
            Queue([done = std::move(done), status, information] { done(status, static_cast<ULONG_PTR>(information)); });
          break;
        }
        case Kind::Event:
          DeliverEvent(in);
          break;
        case Kind::MapView:
          MapView(in, fd);
          fd = -1;
          break;
        case Kind::UnmapView:
          UnmapView(in);
          break;
        // Only a reason of up to 1024 bytes is kept. Start reads it after the connection closes.
        case Kind::Refused: {
          std::string reason = in.Str();
          std::lock_guard<std::mutex> guard(lock_);
          if (in.Ok() && reason.size() <= 1024)
            refusal_ = std::move(reason);
          break;
        }
        default:
          break;
      }
      // Any descriptor passed with a message other than MapView is closed.
      if (fd >= 0)
        close(fd);
    }
    // Reached when a receive fails, including after End shuts down the socket.
    MachineGone();
  }

  // Event kinds 0 to 4 index kKinds; any other kind is dropped. Listeners run on the runner thread
  // while listenersLock_ is held, and each receives its own copy of the event.
  void DeliverEvent(Reader& in) {
    const uint32_t kind = in.Get<uint32_t>();
    const GUID interfaceClass = in.Get<GUID>();
    std::u16string link = in.Str16();
    if (!in.Ok() || kind > 4)
      return;
    static constexpr MachineEvent::Kind kKinds[] = {
        MachineEvent::Kind::InterfaceArrival, MachineEvent::Kind::InterfaceRemoval, MachineEvent::Kind::Suspending,
        MachineEvent::Kind::Resumed, MachineEvent::Kind::SleepFailed};
    MachineEvent event{kKinds[kind], interfaceClass, std::move(link)};
    Queue([this, event] {
      std::lock_guard<std::mutex> guard(listenersLock_);
      for (const auto& [id, listener] : listeners_)
        listener(event);
    });
  }

  // The socket ended: calls waiting for an answer fail, requests still out are finished as
  // cancelled (the machine ran the process down).
  void MachineGone() {
    std::map<uint64_t, Request> requests;
    {
      std::lock_guard<std::mutex> guard(lock_);
      machineGone_ = true;
      for (auto& [seq, slot] : answers_)
        slot->lost = true;
      answered_.notify_all();
      requests.swap(requests_);
    }
    for (auto& [id, request] : requests) {
      Completion done = std::move(request.done);
      Queue([done = std::move(done)] { done(kCancelled, 0); });
    }
  }

  const int socket_;
  const std::string name_;
  const std::string user_;
  unsigned char* const area_;
  // A value only this program holds, at an address it tells the machine: where the host runs the
  // program's code under an emulator, its addresses are not where its memory lies in the host
  // process, and the machine finds the difference by looking for this value.
  const uint64_t probe_;
  std::thread reader_;
  std::thread runner_;
  std::mutex sendLock_;
  // Also guards refusal_. answered_ waits on this mutex.
  std::mutex lock_;  // answers_, requests_, the numbers, machineGone_
  std::condition_variable answered_;
  std::map<uint32_t, std::shared_ptr<Answer>> answers_;
  std::map<uint64_t, Request> requests_;
  // Sequence numbers match replies to calls and start at 1.
  uint32_t nextSeq_ = 1;
  uint64_t nextRequest_ = 1;
  bool machineGone_ = false;
  std::string refusal_;  // why the machine did not take the program, when it said
  // ending_ makes ordinary calls fail. ended_ makes End run only once.
  std::atomic<bool> ending_{false};
  std::atomic<bool> ended_{false};
  std::mutex callbacksLock_;
  std::condition_variable callbacksChanged_;
  std::deque<std::function<void()>> callbacks_;
  // Set by End after the reader has joined, so cancellations queued by MachineGone still run.
  bool stopping_ = false;
  std::mutex listenersLock_;
  std::map<uint64_t, MachineEventListener> listeners_;
  uint64_t nextListener_ = 1;
  // Whether the Subscribe message has been sent.
  bool subscribed_ = false;
};

}  // namespace

std::unique_ptr<MachineLink> ConnectSocket(const std::filesystem::path& socketPath, const std::string& processName,
                                           const std::string& userName, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  // The path and its NUL must fit sun_path, so the longest accepted path is one byte shorter than
  // the field.
  if (path.size() >= sizeof(address.sun_path)) {
    *error = "socket path too long: " + path;
    return nullptr;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // SOCK_SEQPACKET keeps each message's boundaries, so one receive yields one whole message.
  const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    *error = "cannot make a local socket";
    return nullptr;
  }
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(socket);
    *error = "no machine is running at " + path + " (start one: ruvokel-machine start)";
    return nullptr;
  }
  // The area is reserved before Start, because the hello carries its address and size.
  // Inaccessible, uncommitted pages keep the rest of the program from being placed there.
  void* area = mmap(nullptr, kViewArea, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) {
    close(socket);
    *error = "cannot reserve room for the machine's views";
    return nullptr;
  }
  auto link = std::make_unique<SocketLink>(socket, processName, userName.empty() ? HostLoginName() : userName, area);
  // When Start fails, the unique_ptr destroys the link, whose destructor ends it and unmaps the
  // area.
  if (!link->Start(error))
    return nullptr;
  return link;
}

}  // namespace win32emu
