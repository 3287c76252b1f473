// How late this host wakes a real-time thread: a SCHED_FIFO thread (where the host permits it, as
// the machine's clock thread and a program's time-critical threads run) sleeps to an absolute
// deadline once a period and records how late it woke. This is the floor under every real-time
// figure of the emulated machine: a stream whose slack is shorter than the host's worst lateness
// glitches whatever the drivers do. Run it beside ruvokel-asio duplex to see both.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Usage() {
  std::printf(
      "Usage: host_wakeup_bench [--seconds S] [--period-us P]\n"
      "  Wakes a SCHED_FIFO thread every P microseconds (default 1000) for S seconds (default 10)\n"
      "  and prints how late it woke: median, 99th and 99.9th percentiles, worst, and how often it\n"
      "  was later than 0.5, 1 and 2 ms.\n");
}

long long Nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10.0;
  long periodUs = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    }
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--period-us" && i + 1 < argc) {
      periodUs = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "host_wakeup_bench: unknown argument %s (see --help)\n", arg.c_str());
      return 2;
    }
  }
  if (seconds <= 0 || periodUs < 50) {
    std::fprintf(stderr, "host_wakeup_bench: --seconds must be positive and --period-us at least 50\n");
    return 2;
  }
  sched_param param{};
  param.sched_priority = 20;
  const bool realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  const long long period = periodUs * 1000LL;
  const auto wakes = static_cast<size_t>(seconds * 1e9 / static_cast<double>(period));
  std::vector<long long> late;
  late.reserve(wakes);
  std::printf("host_wakeup_bench: %zu wake-ups every %ld us, %s\n", wakes, periodUs,
              realtime ? "SCHED_FIFO" : "default policy (the host refused SCHED_FIFO)");
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long deadline = Nanoseconds(now);
  for (size_t i = 0; i < wakes; ++i) {
    deadline += period;
    const timespec at{static_cast<time_t>(deadline / 1000000000LL), static_cast<long>(deadline % 1000000000LL)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &now);
    late.push_back(Nanoseconds(now) - deadline);
    if ((i + 1) % (wakes / 10 + 1) == 0) {
      std::printf("\r%zu%%", (i + 1) * 100 / wakes);
      std::fflush(stdout);
    }
  }
  std::sort(late.begin(), late.end());
  const auto at = [&](double q) { return late[std::min(late.size() - 1, static_cast<size_t>(q * late.size()))]; };
  const auto over = [&](long long ns) { return late.end() - std::upper_bound(late.begin(), late.end(), ns); };
  std::printf("\rlateness: median %lld us, p99 %lld us, p99.9 %lld us, worst %lld us\n", at(0.5) / 1000,
              at(0.99) / 1000, at(0.999) / 1000, late.back() / 1000);
  std::printf("later than 0.5 ms: %td, 1 ms: %td, 2 ms: %td of %zu wake-ups\n", over(500000), over(1000000),
              over(2000000), late.size());
  return 0;
}
