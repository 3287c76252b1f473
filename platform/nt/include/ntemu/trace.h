// An opt-in trace of requests through the stand-in, one line per event, so that a request's path
// can be read without a debugger. Channels are chosen with the environment variable RUVO_TRACE
// (comma-separated: irp, pnp, power, usb, or all), read once at the first boot, or from a test with
// SetTraceChannels. Off by default: a disabled channel costs one relaxed atomic load per event.
//
// Line format: `ruvo:<channel> <machine seconds> t<thread> <event>`, e.g.
//   ruvo:irp    0.002000 t1 call IRP 0x... IRP_MJ_INTERNAL_DEVICE_CONTROL 0x220003 -> \Driver\RuvoUsbHub ...
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ntemu {

enum class TraceChannel : unsigned {
  Irp = 1u << 0,    // IoCallDriver, completion routines, IoCompleteRequest, IoCancelIrp, pending returns
  Pnp = 1u << 1,    // requests the PnP manager sends, and their results
  Power = 1u << 2,  // system and device power requests, and their results
  Usb = 1u << 3,    // URBs the host controller receives and completes
};

// Replaces the enabled channels by `channels` ("irp,usb", "all", "" for none). Unknown names are
// reported on stderr and ignored. Once called, RUVO_TRACE is no longer read.
void SetTraceChannels(std::string_view channels);
// Where lines go: each finished line (without its newline) to `sink`, or to stderr when `sink` is
// empty. The sink is called with the trace lock held, from whichever thread traced: it must only
// record, never call into the kernel.
void SetTraceSink(std::function<void(const std::string& line)> sink);

namespace detail {
extern std::atomic<unsigned> g_traceChannels;
}  // namespace detail

inline bool TraceOn(TraceChannel channel) {
  return (detail::g_traceChannels.load(std::memory_order_relaxed) & static_cast<unsigned>(channel)) != 0;
}

// Prints one line on `channel` (callers check TraceOn first, so that arguments cost nothing when
// the channel is off).
void TracePrint(TraceChannel channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Names as text for the lines: "IRP_MJ_PNP", "IRP_MN_START_DEVICE", "IRP_MN_SET_POWER", "S3",
// "D0", "STATUS_PENDING"; a hexadecimal number for what the tables do not know.
std::string TraceMajorName(unsigned char major);
std::string TraceMinorName(unsigned char major, unsigned char minor);
std::string TraceStatusName(std::int32_t status);

}  // namespace ntemu
