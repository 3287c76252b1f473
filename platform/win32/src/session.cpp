// The session with the machine, the handle table, and the program's settings.
#include "session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "objects.h"
#include "win32emu/program.h"
#include "window_internal.h"

namespace win32emu::detail {
namespace {

// Guards only the g_session pointer. Attach, Detach and AttachedSession hold it just long enough
// to read, set or swap that pointer, never while a session does its own work.
std::mutex g_sessionLock;
// The attached session. Callers keep their own shared copies, so a session outlives Detach
// clearing this pointer for as long as any call still holds it.
std::shared_ptr<Session> g_session;

}  // namespace

// Local numbers step by 4, as kernel handles do: the first local object gets 0x40000000, the next
// 0x40000004. A kernel number at or above kFirstLocalHandle would share the local range, so it
// stops the program.
HANDLE Session::Insert(std::shared_ptr<Object> object, HANDLE kernel) {
  std::lock_guard<std::mutex> guard(lock_);
  ULONG_PTR value = reinterpret_cast<ULONG_PTR>(kernel);
  if (kernel == nullptr) {
    value = nextLocal_;
    nextLocal_ += 4;
  } else if (value >= kFirstLocalHandle) {
    Stop("a kernel handle reached the numbers of the program's own objects");
  }
  // A number already in the table is overwritten, and the table's reference to the old object is
  // dropped.
  handles_[value] = std::move(object);
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> Session::Find(HANDLE handle) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = handles_.find(reinterpret_cast<ULONG_PTR>(handle));
  return it == handles_.end() ? nullptr : it->second;
}

std::shared_ptr<Object> Session::Remove(HANDLE handle) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = handles_.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == handles_.end())
    return nullptr;
  std::shared_ptr<Object> object = std::move(it->second);
  handles_.erase(it);
  return object;
}

// Moves every entry out under a single lock, in ascending handle order, so the caller can close
// the objects without holding lock_.
std::vector<std::pair<HANDLE, std::shared_ptr<Object>>> Session::RemoveAll() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::pair<HANDLE, std::shared_ptr<Object>>> all;
  for (auto& [value, object] : handles_)
    all.emplace_back(reinterpret_cast<HANDLE>(value), std::move(object));
  handles_.clear();
  return all;
}

std::shared_ptr<Session> CurrentSession() {
  std::shared_ptr<Session> session = AttachedSession();
  if (session == nullptr)
    Stop("a Win32 call needs a machine, and none is attached (win32emu::Attach)");
  return session;
}

std::shared_ptr<Session> AttachedSession() {
  std::lock_guard<std::mutex> guard(g_sessionLock);
  return g_session;
}

// The message is flushed explicitly because std::abort does not flush stdio buffers.
void Stop(const std::string& what) {
  std::fprintf(stderr, "RUVO WIN32: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace win32emu::detail

namespace win32emu {

using namespace detail;

// A second Attach without a Detach stops the program. The machine-event subscription is made while
// g_sessionLock is still held, so no caller can see the session without its subscription.
void Attach(std::unique_ptr<MachineLink> link) {
  std::lock_guard<std::mutex> guard(g_sessionLock);
  if (g_session != nullptr)
    Stop("Attach while a machine is attached");
  g_session = std::make_shared<Session>(std::move(link));
  g_session->machineEvents = g_session->Link().SubscribeMachineEvents(&DeliverMachineEvent);
}

// The session is taken out under the lock and torn down outside it, so calls made during teardown
// find no attached session. Events are unsubscribed first, so nothing reaches windows that are
// being ended. Link().End() comes last, after every handle has closed.
void Detach() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> guard(g_sessionLock);
    session = std::move(g_session);
  }
  if (session == nullptr)
    return;
  // As at a process exit: the windows go without a message, the handles close (a device's last
  // handle sends its cleanup), then the process runs down. Completions that this brings still find
  // the session through the objects that hold it.
  session->Link().UnsubscribeMachineEvents(session->machineEvents);
  EndDeviceNotifications();
  EndWindowing();
  for (auto& [handle, object] : session->RemoveAll())
    CloseObject(*session, *object);
  session->Link().End();
}

bool Attached() { return AttachedSession() != nullptr; }

// Builds the path from the link's user name: a user "builder" gives \Registry\User\builder.
std::string CurrentUserKeyPath() { return "\\Registry\\User\\" + CurrentSession()->Link().UserName(); }

}  // namespace win32emu
