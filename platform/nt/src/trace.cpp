// The request trace: channels, one line per event, names of request codes as text.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal.h"
#include "trace_internal.h"

namespace ntemu {

namespace detail {
std::atomic<unsigned> g_traceChannels{0};
}  // namespace detail

namespace {

constexpr unsigned kAllChannels = 0xF;

std::mutex g_traceLock;
std::function<void(const std::string&)> g_sink;
std::once_flag g_environmentOnce;
std::atomic<bool> g_chosenByHost{false};
std::atomic<unsigned> g_nextThread{1};

const char* ChannelName(TraceChannel channel) {
  switch (channel) {
    case TraceChannel::Irp:
      return "irp";
    case TraceChannel::Pnp:
      return "pnp";
    case TraceChannel::Power:
      return "power";
    case TraceChannel::Usb:
      return "usb";
  }
  return "?";
}

unsigned ParseChannels(std::string_view text) {
  unsigned mask = 0;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!name.empty() && name.front() == ' ')
      name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ')
      name.remove_suffix(1);
    if (name.empty())
      continue;
    if (name == "all") {
      mask |= kAllChannels;
      continue;
    }
    bool known = false;
    for (TraceChannel channel : {TraceChannel::Irp, TraceChannel::Pnp, TraceChannel::Power, TraceChannel::Usb}) {
      if (name == ChannelName(channel)) {
        mask |= static_cast<unsigned>(channel);
        known = true;
      }
    }
    if (!known) {
      std::fprintf(stderr, "ruvo: unknown trace channel '%.*s' (irp, pnp, power, usb, all)\n",
                   static_cast<int>(name.size()), name.data());
    }
  }
  return mask;
}

// Threads numbered in the order they first trace: shorter than Linux thread ids, and stable from
// one run to the next of the same test.
unsigned ThreadNumber() {
  thread_local unsigned number = g_nextThread.fetch_add(1);
  return number;
}

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

}  // namespace

void SetTraceChannels(std::string_view channels) {
  g_chosenByHost.store(true);
  detail::g_traceChannels.store(ParseChannels(channels));
}

void SetTraceSink(std::function<void(const std::string& line)> sink) {
  std::lock_guard<std::mutex> guard(g_traceLock);
  g_sink = std::move(sink);
}

void TracePrint(TraceChannel channel, const char* format, ...) {
  const MachineClock* clock = detail::Clock();
  const double seconds = clock != nullptr ? static_cast<double>(clock->Now().count()) / 1e9 : 0.0;
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "ruvo:%-5s %11.6f t%u ", ChannelName(channel), seconds, ThreadNumber());
  // The C library's formatting, not the kernel's: %p as 0x..., as a Linux debugger shows it.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const std::string line = std::string(prefix) + text;
  std::lock_guard<std::mutex> guard(g_traceLock);
  if (g_sink) {
    g_sink(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

std::string TraceMajorName(unsigned char major) {
  switch (major) {
    case IRP_MJ_CREATE:
      return "IRP_MJ_CREATE";
    case IRP_MJ_CLOSE:
      return "IRP_MJ_CLOSE";
    case IRP_MJ_READ:
      return "IRP_MJ_READ";
    case IRP_MJ_WRITE:
      return "IRP_MJ_WRITE";
    case IRP_MJ_DEVICE_CONTROL:
      return "IRP_MJ_DEVICE_CONTROL";
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      return "IRP_MJ_INTERNAL_DEVICE_CONTROL";
    case IRP_MJ_CLEANUP:
      return "IRP_MJ_CLEANUP";
    case IRP_MJ_POWER:
      return "IRP_MJ_POWER";
    case IRP_MJ_SYSTEM_CONTROL:
      return "IRP_MJ_SYSTEM_CONTROL";
    case IRP_MJ_PNP:
      return "IRP_MJ_PNP";
    default:
      return "IRP_MJ_" + Hex(major, 2);
  }
}

std::string TraceMinorName(unsigned char major, unsigned char minor) {
  if (major == IRP_MJ_POWER) {
    static const char* const names[] = {"IRP_MN_WAIT_WAKE", "IRP_MN_POWER_SEQUENCE", "IRP_MN_SET_POWER",
                                        "IRP_MN_QUERY_POWER"};
    return minor < std::size(names) ? names[minor] : "IRP_MN_" + Hex(minor, 2);
  }
  if (major == IRP_MJ_PNP) {
    static const char* const names[] = {"IRP_MN_START_DEVICE",
                                        "IRP_MN_QUERY_REMOVE_DEVICE",
                                        "IRP_MN_REMOVE_DEVICE",
                                        "IRP_MN_CANCEL_REMOVE_DEVICE",
                                        "IRP_MN_STOP_DEVICE",
                                        "IRP_MN_QUERY_STOP_DEVICE",
                                        "IRP_MN_CANCEL_STOP_DEVICE",
                                        "IRP_MN_QUERY_DEVICE_RELATIONS",
                                        "IRP_MN_QUERY_INTERFACE",
                                        "IRP_MN_QUERY_CAPABILITIES",
                                        "IRP_MN_QUERY_RESOURCES",
                                        "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
                                        "IRP_MN_QUERY_DEVICE_TEXT",
                                        "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
                                        nullptr,
                                        "IRP_MN_READ_CONFIG",
                                        "IRP_MN_WRITE_CONFIG",
                                        "IRP_MN_EJECT",
                                        "IRP_MN_SET_LOCK",
                                        "IRP_MN_QUERY_ID",
                                        "IRP_MN_QUERY_PNP_DEVICE_STATE",
                                        "IRP_MN_QUERY_BUS_INFORMATION",
                                        "IRP_MN_DEVICE_USAGE_NOTIFICATION",
                                        "IRP_MN_SURPRISE_REMOVAL",
                                        nullptr,
                                        "IRP_MN_DEVICE_ENUMERATED"};
    if (minor < std::size(names) && names[minor] != nullptr)
      return names[minor];
  }
  return "IRP_MN_" + Hex(minor, 2);
}

std::string TraceStatusName(std::int32_t status) {
  struct Name {
    NTSTATUS status;
    const char* name;
  };
  static const Name names[] = {
      {STATUS_SUCCESS, "STATUS_SUCCESS"},
      {STATUS_PENDING, "STATUS_PENDING"},
      {STATUS_DEVICE_BUSY, "STATUS_DEVICE_BUSY"},
      {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
      {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
      {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
      {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
      {STATUS_MORE_PROCESSING_REQUIRED, "STATUS_MORE_PROCESSING_REQUIRED"},
      {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
      {STATUS_DELETE_PENDING, "STATUS_DELETE_PENDING"},
      {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
      {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED"},
      {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
      {STATUS_CANCELLED, "STATUS_CANCELLED"},
      {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
  };
  for (const Name& name : names) {
    if (name.status == status)
      return name.name;
  }
  return Hex(static_cast<unsigned>(status), 8);
}

}  // namespace ntemu

namespace ntemu::detail {

void TraceReadEnvironment() {
  std::call_once(g_environmentOnce, [] {
    const char* value = std::getenv("RUVO_TRACE");
    if (value != nullptr && !g_chosenByHost.load())
      g_traceChannels.store(ParseChannels(value));
  });
}

std::string TraceDriverName(PDEVICE_OBJECT device) {
  if (device == nullptr || device->DriverObject == nullptr)
    return "(none)";
  return ToUtf8(FromUnicodeString(&device->DriverObject->DriverName));
}

std::string TraceRequestText(const IO_STACK_LOCATION& stack) {
  std::string text = TraceMajorName(stack.MajorFunction);
  switch (stack.MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      text += " " + Hex(stack.Parameters.DeviceIoControl.IoControlCode, 6);
      break;
    case IRP_MJ_PNP:
      text += " " + TraceMinorName(stack.MajorFunction, stack.MinorFunction);
      break;
    case IRP_MJ_POWER: {
      text += " " + TraceMinorName(stack.MajorFunction, stack.MinorFunction);
      if (stack.MinorFunction == IRP_MN_SET_POWER || stack.MinorFunction == IRP_MN_QUERY_POWER) {
        // The state enumerations start with "unspecified" at 0: S0 and D0 are 1.
        const bool system = stack.Parameters.Power.Type == SystemPowerState;
        const int value = system ? static_cast<int>(stack.Parameters.Power.State.SystemState)
                                 : static_cast<int>(stack.Parameters.Power.State.DeviceState);
        text += system ? " S" : " D";
        text += value > 0 ? std::to_string(value - 1) : "?";
      }
      break;
    }
    default:
      break;
  }
  return text;
}

}  // namespace ntemu::detail
