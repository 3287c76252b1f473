// A pipe end: its socket, the packets read from it and not yet taken, and its queued requests.
// Every change happens under the end's lock; requests finish (their `done` runs) after it is let
// go, on whichever thread moved them on: the issuing one, or the reactor.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "pipe.h"

namespace win32emu::detail {
namespace {

constexpr char kFragmentTag = 'F';
constexpr char kMessageTag = 'M';
constexpr char kDisconnectedTag = 'X';
constexpr char kClosedTag = 'K';

thread_local std::vector<uint8_t> t_packet;  // one packet as it comes off a socket

}  // namespace

PipeEnd::PipeEnd(std::shared_ptr<PipeServer> server, bool messageType, bool messageRead, bool isOverlapped)
    : IoObject(Kind::Pipe, isOverlapped),
      server_(std::move(server)),
      messageType_(messageType),
      messageRead_(messageRead),
      state_(server_ != nullptr ? State::Listening : State::Connected) {}

PipeEnd::~PipeEnd() {
  if (fd_ >= 0)
    CloseLater(fd_);
}

// Takes every packet the socket holds now; notices change the state at once.
void PipeEnd::Pump() {
  std::vector<uint8_t>& packet = t_packet;
  packet.resize(kPipeFragment + 1);
  while (fd_ >= 0) {
    const ssize_t n = recv(fd_, packet.data(), packet.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return;
    if (n <= 0) {
      peerGone_ = true;  // end of the connection (or it broke)
      return;
    }
    switch (packet[0]) {
      case kFragmentTag:
      case kMessageTag:
        if (state_ == State::Connected && !lingering_)
          incoming_.push_back(
              {std::vector<uint8_t>(packet.begin() + 1, packet.begin() + n), 0, packet[0] == kMessageTag});
        break;
      case kDisconnectedTag:
        if (!IsServer()) {
          state_ = State::Disconnected;
          incoming_.clear();
        }
        break;
      case kClosedTag:
        if (!IsServer())
          peerGone_ = true;
        break;
      default:
        break;  // nothing the other side should send; ignored
    }
  }
}

// What keeps a read from waiting for data: STATUS_SUCCESS when it may wait.
NTSTATUS PipeEnd::ReadBlocker() const {
  if (state_ == State::Listening)
    return STATUS_PIPE_LISTENING;
  if (state_ == State::Disconnected)
    return STATUS_PIPE_DISCONNECTED;
  return peerGone_ ? STATUS_PIPE_BROKEN : STATUS_SUCCESS;
}

NTSTATUS PipeEnd::WriteBlocker() const {
  if (state_ == State::Listening)
    return STATUS_PIPE_LISTENING;
  if (state_ == State::Disconnected)
    return STATUS_PIPE_DISCONNECTED;
  return peerGone_ ? STATUS_PIPE_CLOSING : STATUS_SUCCESS;
}

// A read in message mode takes one message (STATUS_BUFFER_OVERFLOW when it does not fit: the rest
// stays for the next read); in byte mode whatever is there, across messages, at least one byte.
bool PipeEnd::TryRead(PipeOp& op, PipeOutcome* outcome) {
  if (incoming_.empty())
    return false;
  size_t copied = 0;
  if (!messageRead_) {
    if (op.length == 0) {
      *outcome = {STATUS_SUCCESS, 0};  // data is there; nothing taken
      return true;
    }
    while (!incoming_.empty() && copied < op.length) {
      Chunk& chunk = incoming_.front();
      const size_t take = std::min(op.length - copied, chunk.bytes.size() - chunk.offset);
      std::memcpy(op.buffer + copied, chunk.bytes.data() + chunk.offset, take);
      chunk.offset += take;
      copied += take;
      if (chunk.offset == chunk.bytes.size())
        incoming_.pop_front();
    }
    if (copied == 0)
      return false;  // only empty messages were waiting
    *outcome = {STATUS_SUCCESS, copied};
    return true;
  }
  // Wait for the whole message unless it fills the buffer anyway (or its writer is gone).
  size_t available = 0;
  bool complete = false;
  for (const Chunk& chunk : incoming_) {
    available += chunk.bytes.size() - chunk.offset;
    if (chunk.endOfMessage) {
      complete = true;
      break;
    }
  }
  if (!complete && available < op.length && !peerGone_)
    return false;
  for (;;) {
    if (incoming_.empty()) {
      *outcome = {STATUS_SUCCESS, copied};  // the writer left in the middle of a message
      return true;
    }
    Chunk& chunk = incoming_.front();
    const size_t take = std::min(op.length - copied, chunk.bytes.size() - chunk.offset);
    std::memcpy(op.buffer + copied, chunk.bytes.data() + chunk.offset, take);
    chunk.offset += take;
    copied += take;
    if (chunk.offset < chunk.bytes.size())
      break;  // the buffer is full and the message goes on
    const bool end = chunk.endOfMessage;
    incoming_.pop_front();
    if (end) {
      *outcome = {STATUS_SUCCESS, copied};
      return true;
    }
  }
  *outcome = {STATUS_BUFFER_OVERFLOW, copied};
  return true;
}

PipeEnd::Sent PipeEnd::SendSome(PipeOp& op) {
  for (;;) {
    const size_t chunk = std::min(op.length - op.sent, kPipeFragment);
    const bool last = op.sent + chunk == op.length;
    char tag = last ? kMessageTag : kFragmentTag;
    iovec parts[2] = {{&tag, 1}, {const_cast<uint8_t*>(op.data + op.sent), chunk}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t n = sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::Blocked : Sent::Broken;
    op.sent += chunk;
    if (last)
      return Sent::Done;
  }
}

void PipeEnd::Progress(Completions* completions) {
  if (fd_ >= 0 && (!reads_.empty() || !writes_.empty()))
    Pump();
  while (!reads_.empty()) {
    PipeOutcome outcome{};
    if (!TryRead(*reads_.front(), &outcome)) {
      const NTSTATUS blocker = ReadBlocker();
      if (blocker == STATUS_SUCCESS)
        break;
      outcome = {blocker, 0};
    }
    completions->emplace_back(reads_.front(), outcome);
    reads_.pop_front();
  }
  writeBlocked_ = false;
  while (!writes_.empty()) {
    const NTSTATUS blocker = WriteBlocker();
    if (blocker != STATUS_SUCCESS) {
      completions->emplace_back(writes_.front(), PipeOutcome{blocker, 0});
      writes_.pop_front();
      continue;
    }
    const Sent sent = SendSome(*writes_.front());
    if (sent == Sent::Blocked) {
      writeBlocked_ = true;
      break;
    }
    if (sent == Sent::Broken) {
      peerGone_ = true;
      Pump();  // a notice may say why
      continue;
    }
    completions->emplace_back(writes_.front(), PipeOutcome{STATUS_SUCCESS, writes_.front()->length});
    writes_.pop_front();
  }
}

void PipeEnd::FailAll(NTSTATUS status, Completions* completions) {
  for (auto& op : reads_)
    completions->emplace_back(op, PipeOutcome{status, 0});
  for (auto& op : writes_)
    completions->emplace_back(op, PipeOutcome{status, 0});
  if (connect_ != nullptr)
    completions->emplace_back(connect_, PipeOutcome{status, 0});
  reads_.clear();
  writes_.clear();
  connect_.reset();
}

void PipeEnd::Run(Completions& completions) {
  for (auto& [op, outcome] : completions)
    op->done(outcome.status, outcome.information);
  completions.clear();
}

void PipeEnd::DropSocket() {
  if (fd_ < 0)
    return;
  shutdown(fd_, SHUT_RDWR);  // the other side sees the end now
  CloseLater(fd_);
  fd_ = -1;
  writeBlocked_ = false;
  notice_ = 0;
}

void PipeEnd::SendNotice(char tag) {
  const ssize_t n = send(fd_, &tag, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  notice_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? tag : 0;
}

void PipeEnd::WatchWhileConnected() {
  if (!watched_) {
    watched_ = true;
    Watch(shared_from_this());
  }
}

std::optional<PipeOutcome> PipeEnd::Issue(const std::shared_ptr<PipeOp>& op) {
  std::unique_lock<std::mutex> guard(lock_);
  auto& queue = op->type == PipeOp::Type::Read ? reads_ : writes_;
  if (queue.empty()) {
    if (fd_ >= 0)
      Pump();
    if (op->type == PipeOp::Type::Read) {
      PipeOutcome outcome{};
      if (TryRead(*op, &outcome))
        return outcome;
      if (const NTSTATUS blocker = ReadBlocker(); blocker != STATUS_SUCCESS)
        return PipeOutcome{blocker, 0};
    } else {
      if (const NTSTATUS blocker = WriteBlocker(); blocker != STATUS_SUCCESS)
        return PipeOutcome{blocker, 0};
      const Sent sent = SendSome(*op);
      if (sent == Sent::Done)
        return PipeOutcome{STATUS_SUCCESS, op->length};
      if (sent == Sent::Broken) {
        peerGone_ = true;
        Pump();
        return PipeOutcome{WriteBlocker(), 0};
      }
      writeBlocked_ = true;
    }
  }
  queue.push_back(op);
  guard.unlock();
  WakeReactor();
  return std::nullopt;
}

std::optional<PipeOutcome> PipeEnd::Connect(const std::shared_ptr<PipeOp>& op) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!IsServer())
    return PipeOutcome{STATUS_INVALID_DEVICE_REQUEST, 0};
  if (connect_ != nullptr)
    return PipeOutcome{STATUS_INVALID_PIPE_STATE, 0};
  switch (state_) {
    case State::Connected:
      Pump();
      // A client came before the call; one that has gone again leaves the instance closing.
      return PipeOutcome{peerGone_ ? STATUS_PIPE_CLOSING : STATUS_PIPE_CONNECTED, 0};
    case State::Disconnected:
      state_ = State::Listening;
      break;
    case State::Listening:
      break;
  }
  connect_ = op;
  return std::nullopt;
}

NTSTATUS PipeEnd::Disconnect() {
  Completions completions;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!IsServer())
      return STATUS_INVALID_DEVICE_REQUEST;
    if (state_ == State::Disconnected)
      return STATUS_PIPE_DISCONNECTED;
    if (state_ == State::Connected) {
      if (!peerGone_)
        SendNotice(kDisconnectedTag);  // best effort: a full socket loses it (the client then sees a close)
      DropSocket();
      incoming_.clear();
    }
    state_ = State::Disconnected;
    peerGone_ = false;
    FailAll(STATUS_PIPE_DISCONNECTED, &completions);
  }
  Run(completions);
  return STATUS_SUCCESS;
}

NTSTATUS PipeEnd::SetReadMode(bool message) {
  std::lock_guard<std::mutex> guard(lock_);
  if (message && !messageType_)
    return STATUS_INVALID_PARAMETER;  // a byte pipe has no messages to read
  messageRead_ = message;
  return STATUS_SUCCESS;
}

NTSTATUS PipeEnd::Peek(uint8_t* buffer, size_t length, Peeked* peeked) {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ >= 0)
    Pump();
  *peeked = {0, 0, 0};
  if (incoming_.empty()) {
    const NTSTATUS blocker = ReadBlocker();
    return blocker == STATUS_PIPE_LISTENING ? STATUS_INVALID_PIPE_STATE : blocker;
  }
  // A message pipe is peeked by message, whatever the handle's read mode.
  size_t inFirst = 0;
  bool firstDone = false;
  for (const Chunk& chunk : incoming_) {
    const size_t bytes = chunk.bytes.size() - chunk.offset;
    peeked->available += bytes;
    if (!firstDone)
      inFirst += bytes;
    firstDone = firstDone || chunk.endOfMessage;
  }
  const size_t limit = messageType_ ? std::min(length, inFirst) : length;
  for (const Chunk& chunk : incoming_) {
    if (peeked->copied == limit)
      break;
    const size_t take = std::min(limit - peeked->copied, chunk.bytes.size() - chunk.offset);
    if (buffer != nullptr)
      std::memcpy(buffer + peeked->copied, chunk.bytes.data() + chunk.offset, take);
    peeked->copied += take;
  }
  peeked->leftInMessage = messageType_ ? inFirst - peeked->copied : 0;
  return STATUS_SUCCESS;
}

NTSTATUS PipeEnd::Flush() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (fd_ >= 0)
        Pump();
      const NTSTATUS blocker = WriteBlocker();
      if (blocker != STATUS_SUCCESS)
        return blocker == STATUS_PIPE_CLOSING ? STATUS_PIPE_BROKEN : blocker;
      // Bytes the other side has not taken yet stay charged to this socket.
      int queued = 0;
      if (writes_.empty() && (ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued == 0))
        return STATUS_SUCCESS;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool PipeEnd::Cancel(bool callingThreadOnly, const void* requestKey) {
  const DWORD self = CurrentThreadState()->id;
  auto matches = [&](const std::shared_ptr<PipeOp>& op) {
    return requestKey != nullptr ? op->key == requestKey : (!callingThreadOnly || op->thread == self);
  };
  Completions completions;
  bool any = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto cancel = [&](std::deque<std::shared_ptr<PipeOp>>& queue) {
      for (auto it = queue.begin(); it != queue.end();) {
        if (!matches(*it)) {
          ++it;
          continue;
        }
        any = true;
        if ((*it)->sent != 0) {
          ++it;  // part of the message is on its way: the write finishes
          continue;
        }
        completions.emplace_back(*it, PipeOutcome{STATUS_CANCELLED, 0});
        it = queue.erase(it);
      }
    };
    cancel(reads_);
    cancel(writes_);
    if (connect_ != nullptr && matches(connect_)) {
      any = true;
      completions.emplace_back(connect_, PipeOutcome{STATUS_CANCELLED, 0});
      connect_.reset();
    }
  }
  Run(completions);
  WakeReactor();
  return any;
}

void PipeEnd::CloseHandle() {
  Completions completions;
  bool remove = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (handleClosed_)
      return;
    handleClosed_ = true;
    FailAll(STATUS_PIPE_BROKEN, &completions);
    if (!IsServer()) {
      DropSocket();
    } else if (state_ == State::Connected && fd_ >= 0 && !peerGone_) {
      // The instance stays until its client lets go: the client hears the close, and what it
      // still writes is dropped.
      SendNotice(kClosedTag);
      lingering_ = true;
      incoming_.clear();
    } else {
      DropSocket();
      remove = true;
    }
  }
  Run(completions);
  WakeReactor();
  if (remove)
    RemoveInstance(*server_, this);
}

bool PipeEnd::Listening(bool* connectWaiting) {
  std::lock_guard<std::mutex> guard(lock_);
  *connectWaiting = connect_ != nullptr;
  return state_ == State::Listening && !handleClosed_;
}

bool PipeEnd::Bind(int fd, const uint8_t* answer, size_t answerSize) {
  Completions completions;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (send(fd, answer, answerSize, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(answerSize))
      return false;
    fd_ = fd;
    state_ = State::Connected;
    peerGone_ = false;
    incoming_.clear();
    if (connect_ != nullptr) {
      completions.emplace_back(connect_, PipeOutcome{STATUS_SUCCESS, 0});
      connect_.reset();
    }
    WatchWhileConnected();
  }
  Run(completions);
  return true;
}

void PipeEnd::Attach(int fd) {
  std::lock_guard<std::mutex> guard(lock_);
  fd_ = fd;
  WatchWhileConnected();
}

bool PipeEnd::Interest(int* fd, short* events) {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0) {
    watched_ = false;
    return false;
  }
  *fd = fd_;
  *events = 0;
  if (!reads_.empty() || lingering_)
    *events |= POLLIN;
  if ((writeBlocked_ && !writes_.empty()) || notice_ != 0)
    *events |= POLLOUT;
  return true;
}

void PipeEnd::OnReady(short revents) {
  UNREFERENCED_PARAMETER(revents);
  Completions completions;
  bool remove = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ < 0)
      return;
    if (notice_ != 0)
      SendNotice(notice_);
    if (lingering_) {
      Pump();
      incoming_.clear();
      if (peerGone_) {
        DropSocket();
        remove = true;
      }
    } else {
      Progress(&completions);
    }
  }
  Run(completions);
  if (remove)
    RemoveInstance(*server_, this);
}

}  // namespace win32emu::detail
