// The pipe reactor: one thread, started with the first watcher, polling every watcher's socket and
// an event file that wakes it when interests change.
#include "pipe_reactor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "session.h"

namespace win32emu::detail {
namespace {

class Reactor {
 public:
  Reactor() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0)
      Stop("the pipe reactor cannot make its wake-up event");
    std::thread([this] { Run(); }).detach();
  }

  void Add(std::shared_ptr<ReactorWatcher> watcher) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      watchers_.push_back(std::move(watcher));
    }
    Wake();
  }

  void Wake() {
    const uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void CloseLater(int fd) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      closing_.push_back(fd);
    }
    Wake();
  }

 private:
  void Run() {
    for (;;) {
      std::vector<int> closing;
      std::vector<std::shared_ptr<ReactorWatcher>> watchers;
      {
        std::lock_guard<std::mutex> guard(lock_);
        closing.swap(closing_);
        watchers = watchers_;
      }
      for (int fd : closing)
        close(fd);
      // Interests are asked without the reactor's lock: a watcher takes its own lock there, and
      // may hold it while it calls Wake or CloseLater.
      std::vector<pollfd> polled{{wake_, POLLIN, 0}};
      std::vector<std::shared_ptr<ReactorWatcher>> owners{nullptr};
      std::vector<ReactorWatcher*> done;
      for (const auto& watcher : watchers) {
        int fd = -1;
        short events = 0;
        if (!watcher->Interest(&fd, &events)) {
          done.push_back(watcher.get());
          continue;
        }
        if (events != 0) {
          polled.push_back({fd, events, 0});
          owners.push_back(watcher);
        }
      }
      if (!done.empty()) {
        // One entry each: a watcher done here may have asked to be watched again meanwhile (a
        // pipe end connected anew), and that later entry stays.
        std::lock_guard<std::mutex> guard(lock_);
        for (ReactorWatcher* finished : done) {
          auto it = std::find_if(watchers_.begin(), watchers_.end(),
                                 [finished](const auto& w) { return w.get() == finished; });
          if (it != watchers_.end())
            watchers_.erase(it);
        }
      }
      watchers.clear();
      if (poll(polled.data(), polled.size(), -1) < 0)
        continue;  // EINTR
      if (polled[0].revents != 0) {
        uint64_t count = 0;
        while (read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
        }
      }
      for (size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents != 0)
          owners[i]->OnReady(polled[i].revents);
      }
    }
  }

  const int wake_;
  std::mutex lock_;
  std::vector<std::shared_ptr<ReactorWatcher>> watchers_;
  std::vector<int> closing_;
};

Reactor& TheReactor() {
  static Reactor* reactor = new Reactor();  // lives as long as the program
  return *reactor;
}

}  // namespace

void Watch(std::shared_ptr<ReactorWatcher> watcher) { TheReactor().Add(std::move(watcher)); }

void WakeReactor() { TheReactor().Wake(); }

void CloseLater(int fd) { TheReactor().CloseLater(fd); }

}  // namespace win32emu::detail
