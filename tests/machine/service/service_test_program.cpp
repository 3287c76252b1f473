// A program of the service tests, in a Linux process of its own: it reaches the running machine
// named by $RUVO_MACHINE over the socket link and uses the USB driver through the device access
// layer, as the panel and the ASIO driver do. Commands come on stdin, one a line; answers go to
// stdout, one a line.
//
//   open                  enumerate and open the driver's control interface: "opened N"
//   map                   map the panel's status block: "mapped <blockFrames>"
//   buffer N              set the period: "buffer ok" or "buffer failed"
//   see-frames N          read the mapping until the driver has written period N there: "saw N"
//   notify N              queue N overlapped notification waits (pending until ASIO streams): "queued N"
//   wait-notify           queue one with an event and wait for that on a thread of its own: "waiting",
//                         then, once the wait returns, "wait ended signalled" or "wait ended failed"
//   quit                  unmap, close, leave: "bye"
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_set.h"
#include "interface_classes.h"
#include "status_block.h"
#include "win32emu/program.h"
#include "win32emu/socket_link.h"

namespace {

std::mutex g_answers;  // lines from the waiting thread and the commands' answers, whole

void Answer(const std::string& text) {
  std::lock_guard<std::mutex> guard(g_answers);
  std::cout << text << std::endl;
}

}  // namespace

int main() {
  const char* machine = std::getenv("RUVO_MACHINE");
  std::string error;
  auto link = win32emu::ConnectSocket(machine != nullptr ? machine : "", "service-test-program", {}, &error);
  if (link == nullptr) {
    Answer("error " + error);
    return 1;
  }
  win32emu::Attach(std::move(link));
  {
    ruvo::devicelink::DeviceSet set;
    ULONG64 statusHandle = 0;
    ULONG64 statusAddress = 0;
    std::vector<std::unique_ptr<ruvo::devicelink::NotifyBlock>> waits;
    std::thread waiter;
    std::string command;
    while (std::cin >> command) {
      if (command == "open") {
        const int count = set.OpenDevices(ruvo::devicelink::GUID_DEVINTERFACE_RUVOKELM_CONTROL);
        set.SelectDevice(0);
        Answer("opened " + std::to_string(count));
      } else if (command == "map") {
        if (set.MapPanelStatus(true, &statusHandle, &statusAddress) && statusAddress != 0) {
          const auto* block = reinterpret_cast<const volatile StatusBlock*>(static_cast<uintptr_t>(statusAddress));
          Answer("mapped " + std::to_string(block->blockFrames));
        } else {
          Answer("map failed");
        }
      } else if (command == "buffer") {
        ULONG frames = 0;
        std::cin >> frames;
        Answer(set.SetBufferSize(frames) ? "buffer ok" : "buffer failed");
      } else if (command == "see-frames") {
        ULONG frames = 0;
        std::cin >> frames;
        const auto* block = reinterpret_cast<const volatile StatusBlock*>(static_cast<uintptr_t>(statusAddress));
        // The driver's write reaches the same pages this program sees; no request in between.
        while (block->blockFrames != frames)
          std::this_thread::yield();
        Answer("saw " + std::to_string(frames));
      } else if (command == "notify") {
        int count = 0;
        std::cin >> count;
        int queued = 0;
        for (int i = 0; i < count; ++i) {
          waits.push_back(std::make_unique<ruvo::devicelink::NotifyBlock>());
          if (set.PostNotifyWait(*waits.back()) == ERROR_IO_PENDING)
            ++queued;
        }
        Answer("queued " + std::to_string(queued));
      } else if (command == "wait-notify") {
        waits.push_back(std::make_unique<ruvo::devicelink::NotifyBlock>());
        const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        waits.back()->overlapped.hEvent = event;
        if (waiter.joinable() || set.PostNotifyWait(*waits.back()) != ERROR_IO_PENDING) {
          Answer("wait-notify failed");
          continue;
        }
        waiter = std::thread([event] {
          const DWORD result = WaitForSingleObject(event, INFINITE);
          Answer(std::string("wait ended ") + (result == WAIT_OBJECT_0 ? "signalled" : "failed"));
        });
        Answer("waiting");
      } else if (command == "quit") {
        if (statusAddress != 0)
          set.MapPanelStatus(false, &statusHandle, &statusAddress);
        for (auto& wait : waits)
          CancelIoEx(set.Handle(set.Current()), &wait->overlapped);
        if (waiter.joinable())
          waiter.join();
        set.CloseDevices();
        Answer("bye");
        break;
      } else {
        Answer("unknown " + command);
      }
    }
  }
  win32emu::Detach();
  return 0;
}
