/*
 * Holds one table of the layer's operations, each pairing a call on a DeviceSet with a function
 * that builds the 136-byte record the driver must receive. Each call opens the single control
 * interface first, and maps a status block first when its record carries one. Each expected record
 * starts zeroed and sets only the operation's own fields. Calls holds the set and the caller-side
 * storage, and Values turns it into the addresses and handles a record carries. A program in
 * another process prints those with FormatCallValues and the test reads them back with
 * ParseCallValues before building the expected record, so both paths compare against the same
 * case.
 */
#include "operation_cases.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "interface_classes.h"
#include "rate_change.h"

namespace devicelinktest {

namespace {

using namespace ruvo::devicelink;

// Going through uintptr_t zero-extends a 32-bit address into the 64-bit field, the same way the
// layer writes addresses into records.
ULONG64 AddressOf(const void* address) { return static_cast<ULONG64>(reinterpret_cast<uintptr_t>(address)); }

// Sets the message and returns false, so a failing step is a single `return Fail(...)`.
bool Fail(std::string* failure, const char* what) {
  *failure = what;
  return false;
}

// Exactly one interface must be found: zero or two both fail. Selecting slot 0 makes it the
// current device for every call that follows.
bool Open(Calls& c, std::string* failure) {
  if (c.set.OpenDevices(GUID_DEVINTERFACE_RUVOKELM_CONTROL) != 1)
    return Fail(failure, "OpenDevices did not find the one interface");
  c.set.SelectDevice(0);
  return true;
}

// The mapping's address and handle are copied into Calls because later records (unmap, alloc,
// free, channel buffer) must carry them. A zero in either one counts as a failed mapping.
bool MapAsio(Calls& c, std::string* failure) {
  if (!Open(c, failure))
    return false;
  if (!c.set.MapAsioStatus(true))
    return Fail(failure, "MapAsioStatus(true) failed");
  c.statusAddress = c.set.AsioStatusAddress();
  c.statusHandle = c.set.AsioStatusHandle();
  if (c.statusAddress == 0 || c.statusHandle == 0)
    return Fail(failure, "the ASIO status mapping came back without an address or a handle");
  return true;
}

// Same as MapAsio for the panel mapping, whose handle and address come back through the two
// pointers rather than through getters.
bool MapPanel(Calls& c, std::string* failure) {
  if (!Open(c, failure))
    return false;
  if (!c.set.MapPanelStatus(true, &c.panelHandle, &c.panelAddress))
    return Fail(failure, "MapPanelStatus(true) failed");
  if (c.panelAddress == 0 || c.panelHandle == 0)
    return Fail(failure, "the panel status mapping came back without an address or a handle");
  return true;
}

// A queued wait with the block's OVERLAPPED: cancelling it finishes the block as aborted.
bool PostAndCancelNotifyWait(Calls& c, std::string* failure) {
  if (!Open(c, failure))
    return false;
  // The wait has to still be pending, or CancelIoEx would find no request to cancel.
  if (c.set.PostNotifyWait(c.block) != static_cast<DWORD>(ERROR_IO_PENDING))
    return Fail(failure, "PostNotifyWait did not leave the wait pending");
  HANDLE device = c.set.Handle(c.set.Current());
  if (!CancelIoEx(device, &c.block.overlapped))
    return Fail(failure, "CancelIoEx found no request for the block");
  DWORD bytes = 0;
  // With TRUE it blocks until the cancelled request completes. Only a failure whose last error is
  // ERROR_OPERATION_ABORTED passes; a success fails the case.
  if (GetOverlappedResult(device, &c.block.overlapped, &bytes, TRUE) ||
      GetLastError() != static_cast<DWORD>(ERROR_OPERATION_ABORTED))
    return Fail(failure, "the cancelled wait did not end as aborted");
  return true;
}

// The fill lambda sets just the operation's fields on a record that is otherwise all zero, apart
// from class and command.
template <typename Fill>
ControlRequest Record(uint32_t requestClass, uint32_t command, Fill fill) {
  ControlRequest record = ZeroRecord(requestClass, command);
  fill(record);
  return record;
}

// For operations whose record carries nothing but class and command.
ControlRequest Record(uint32_t requestClass, uint32_t command) { return ZeroRecord(requestClass, command); }

// Each entry holds: name, IOCTL code, whether the request goes to the WaveRT notification
// interface, class, command, the call, and the expected-record builder.
const OperationCase kCases[] = {
    {"OpenDevices", IOCTL_RUVO_CONTROL, false, REQ_CLASS_INFO, INFO_GET_VERSION, Open,
     [](const CallValues&, const ControlRequest&) {
       return Record(REQ_CLASS_INFO, INFO_GET_VERSION, [](ControlRequest& r) {
         // The version query sent by OpenDevices is expected with 0xFF in both of these fields.
         r.mapFlag = 0xFF;
         r.clientPointer = 0xFF;
       });
     }},
    {"IsAsioRunning", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_IS_RUNNING,
     [](Calls& c, std::string* failure) {
       if (!Open(c, failure))
         return false;
       c.set.IsAsioRunning();
       return true;
     },
     [](const CallValues&, const ControlRequest&) { return Record(REQ_CLASS_ASIO, ASIO_IS_RUNNING); }},
    {"MapAsioStatus_map", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_MAP_STATUS, MapAsio,
     [](const CallValues&, const ControlRequest&) {
       // Mapping sends only the flag; the address and handle are answers, so they are not in the
       // request.
       return Record(REQ_CLASS_ASIO, ASIO_MAP_STATUS, [](ControlRequest& r) { r.mapFlag = 1; });
     }},
    {"MapAsioStatus_unmap", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_MAP_STATUS,
     [](Calls& c, std::string* failure) {
       if (!MapAsio(c, failure))
         return false;
       c.set.MapAsioStatus(false);
       return true;
     },
     [](const CallValues& v, const ControlRequest&) {
       return Record(REQ_CLASS_ASIO, ASIO_MAP_STATUS, [&v](ControlRequest& r) {
         // Unmapping hands back exactly the address and handle that the earlier map returned.
         r.statusAddress = v.statusAddress;
         r.statusHandle = v.statusHandle;
       });
     }},
    {"AllocAsioBuffer", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER,
     [](Calls& c, std::string* failure) {
       if (!MapAsio(c, failure))
         return false;
       c.set.AllocAsioBuffer(65536, c.region);
       return true;
     },
     [](const CallValues& v, const ControlRequest&) {
       return Record(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, [&v](ControlRequest& r) {
         r.bufferBytes = 65536;
         // resultPointer is the address of Calls::region, where the layer writes the region's
         // address. bufferKey is the ASIO status handle from MapAsio.
         r.resultPointer = v.region;
         r.bufferKey = v.statusHandle;
       });
     }},
    {"AllocAsioBuffer_free", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER,
     [](Calls& c, std::string* failure) {
       if (!MapAsio(c, failure))
         return false;
       // A size of zero frees the buffer. The expected record then has no byte count but also
       // carries the status address and handle.
       c.set.AllocAsioBuffer(0, c.region);
       return true;
     },
     [](const CallValues& v, const ControlRequest&) {
       return Record(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, [&v](ControlRequest& r) {
         r.resultPointer = v.region;
         r.bufferKey = v.statusHandle;
         r.statusAddress = v.statusAddress;
         r.statusHandle = v.statusHandle;
       });
     }},
    {"SetChannelBuffer", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_SET_CHANNEL_BUFFER,
     [](Calls& c, std::string* failure) {
       if (!MapAsio(c, failure))
         return false;
       c.set.SetChannelBuffer(1, 4, 0x123456789AULL);
       return true;
     },
     [](const CallValues& v, const ControlRequest&) {
       return Record(REQ_CLASS_ASIO, ASIO_SET_CHANNEL_BUFFER, [&v](ControlRequest& r) {
         r.direction = 1;
         r.channel = 4;
         r.channelAddress = 0x123456789AULL;
         r.option = 1;
         r.bufferKey = v.statusHandle;
       });
     }},
    {"StartChannels", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_START_CHANNELS,
     [](Calls& c, std::string* failure) {
       if (!Open(c, failure))
         return false;
       // The masks 0x15 and 0x2A share no bits, so a record with them swapped cannot match.
       c.set.StartChannels(0x15, 0x2A, true);
       return true;
     },
     [](const CallValues&, const ControlRequest&) {
       return Record(REQ_CLASS_ASIO, ASIO_START_CHANNELS, [](ControlRequest& r) {
         r.maskOut = 0x15;
         r.maskIn = 0x2A;
         r.enable = 1;
       });
     }},
    {"SetDeviceRate", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_SET_SAMPLE_RATE,
     [](Calls& c, std::string* failure) {
       if (!Open(c, failure))
         return false;
       c.set.SetDeviceRate(96000);
       return true;
     },
     [](const CallValues&, const ControlRequest&) {
       return Record(REQ_CLASS_ASIO, ASIO_SET_SAMPLE_RATE, [](ControlRequest& r) { r.value = 96000; });
     }},
    {"GetSettings", IOCTL_RUVO_CONTROL, false, REQ_CLASS_DEVICE, DEVICE_GET_SETTINGS,
     [](Calls& c, std::string* failure) {
       if (!Open(c, failure))
         return false;
       c.set.GetSettings(c.settings);
       return true;
     },
     [](const CallValues& v, const ControlRequest&) {
       return Record(REQ_CLASS_DEVICE, DEVICE_GET_SETTINGS, [&v](ControlRequest& r) { r.clientPointer = v.settings; });
     }},
    {"SetSettings", IOCTL_RUVO_CONTROL, false, REQ_CLASS_DEVICE, DEVICE_SET_SETTINGS,
     [](Calls& c, std::string* failure) {
       if (!Open(c, failure))
         return false;
       if (!c.set.GetSettings(c.settings))
         return Fail(failure, "GetSettings failed");
       c.set.SetSettings(c.settings);
       return true;
     },
     [](const CallValues& v, const ControlRequest& sent) {
       // A copy of the caller's block made for the call: somewhere else, never null. A record
       // that points at the caller's own block, or nowhere, gets an address it cannot match.
       const bool copied = sent.clientPointer != 0 && sent.clientPointer != v.settings;
       // A worked example: if the layer sent a clientPointer of 0, the expected value is ~0 =
       // 0xFFFFFFFFFFFFFFFF, so the comparison fails. If it sent v.settings itself, the expected
       // value is its complement, which also cannot match.
       return Record(REQ_CLASS_DEVICE, DEVICE_SET_SETTINGS,
                     [&](ControlRequest& r) { r.clientPointer = copied ? sent.clientPointer : ~sent.clientPointer; });
     }},
    {"SetBufferSize", IOCTL_RUVO_CONTROL, false, REQ_CLASS_DEVICE, DEVICE_SET_BUFFER_SIZE,
     [](Calls& c, std::string* failure) {
       if (!Open(c, failure))
         return false;
       c.set.SetBufferSize(128);
       return true;
     },
     [](const CallValues&, const ControlRequest&) {
       return Record(REQ_CLASS_DEVICE, DEVICE_SET_BUFFER_SIZE, [](ControlRequest& r) { r.value = 128; });
     }},
    {"GetBufferSize", IOCTL_RUVO_CONTROL, false, REQ_CLASS_DEVICE, DEVICE_GET_BUFFER_SIZE,
     [](Calls& c, std::string* failure) {
       if (!Open(c, failure))
         return false;
       c.set.GetBufferSize();
       return true;
     },
     [](const CallValues&, const ControlRequest&) { return Record(REQ_CLASS_DEVICE, DEVICE_GET_BUFFER_SIZE); }},
    {"MapPanelStatus_map", IOCTL_RUVO_CONTROL, false, REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, MapPanel,
     [](const CallValues&, const ControlRequest&) {
       return Record(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, [](ControlRequest& r) { r.mapFlag = 1; });
     }},
    {"MapPanelStatus_unmap", IOCTL_RUVO_CONTROL, false, REQ_CLASS_DEVICE, DEVICE_MAP_STATUS,
     [](Calls& c, std::string* failure) {
       if (!MapPanel(c, failure))
         return false;
       // Locals are passed so that whatever unmap writes through the pointers leaves c.panelHandle
       // and c.panelAddress, which Values reports, as the map returned them.
       ULONG64 handle = c.panelHandle;
       ULONG64 address = c.panelAddress;
       c.set.MapPanelStatus(false, &handle, &address);
       return true;
     },
     [](const CallValues& v, const ControlRequest&) {
       return Record(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, [&v](ControlRequest& r) {
         r.statusAddress = v.panelAddress;
         r.statusHandle = v.panelHandle;
       });
     }},
    {"PostNotifyWait", IOCTL_RUVO_NOTIFY, false, REQ_CLASS_ASIO, NOTIFY_WAIT, PostAndCancelNotifyWait,
     [](const CallValues&, const ControlRequest&) { return Record(REQ_CLASS_ASIO, NOTIFY_WAIT); }},
    {"RateChangeBegin", IOCTL_RUVO_NOTIFY, true, REQ_CLASS_INFO, ::RateChangeBegin,
     [](Calls&, std::string*) {
       // A free function: no device is opened here. The command is the global ::RateChangeBegin
       // constant, not this namespace's function.
       ruvo::devicelink::RateChangeBegin(44100, 48000);
       return true;
     },
     [](const CallValues&, const ControlRequest&) {
       return Record(REQ_CLASS_INFO, ::RateChangeBegin, [](ControlRequest& r) {
         r.wideMask = 48000;  // +0x44 the new rate
         r.enable = 44100;    // +0x48 the old one
       });
     }},
    {"RateChangeEnd", IOCTL_RUVO_NOTIFY, true, REQ_CLASS_INFO, ::RateChangeEnd,
     [](Calls&, std::string*) {
       ruvo::devicelink::RateChangeEnd(48000);
       return true;
     },
     [](const CallValues&, const ControlRequest&) {
       return Record(REQ_CLASS_INFO, ::RateChangeEnd, [](ControlRequest& r) { r.wideMask = 48000; });
     }},
};

// Format and Parse walk this one list, so a value added here is both printed and required on
// parsing.
struct NamedValue {
  const char* name;
  ULONG64 CallValues::*field;
};

constexpr NamedValue kNamedValues[] = {
    {"region", &CallValues::region},
    {"settings", &CallValues::settings},
    {"statusAddress", &CallValues::statusAddress},
    {"statusHandle", &CallValues::statusHandle},
    {"panelAddress", &CallValues::panelAddress},
    {"panelHandle", &CallValues::panelHandle},
};

}  // namespace

// region and settings are reported as addresses of this object's members, not as their contents.
// Call Values on the same Calls the operation used, while it is still alive.
CallValues Calls::Values() const {
  CallValues values;
  values.region = AddressOf(&region);
  values.settings = AddressOf(&settings);
  values.statusAddress = statusAddress;
  values.statusHandle = statusHandle;
  values.panelAddress = panelAddress;
  values.panelHandle = panelHandle;
  return values;
}

const OperationCase* OperationCasesBegin() { return std::begin(kCases); }
const OperationCase* OperationCasesEnd() { return std::end(kCases); }

// Linear search on the exact name; returns the first match, or nullptr when no case has that name.
const OperationCase* FindOperationCase(const std::string& name) {
  for (const OperationCase& c : kCases) {
    if (name == c.name)
      return &c;
  }
  return nullptr;
}

ControlRequest ZeroRecord(uint32_t requestClass, uint32_t command) {
  ControlRequest record;
  // memset also clears padding bytes, so a memcmp over the whole record compares only the fields
  // set afterwards.
  std::memset(&record, 0, sizeof record);
  record.requestClass = requestClass;
  record.command = command;
  return record;
}

// A worked example: a region of 0x1234 becomes "region=0x0000000000001234", always 16 uppercase
// hex digits, with the items separated by single spaces. The longest item, statusAddress, is 33
// characters and fits in the 64-byte buffer.
std::string FormatCallValues(const CallValues& values) {
  std::string line;
  for (const NamedValue& named : kNamedValues) {
    char item[64];
    std::snprintf(item, sizeof item, "%s%s=0x%016" PRIX64, line.empty() ? "" : " ", named.name,
                  static_cast<uint64_t>(values.*named.field));
    line += item;
  }
  return line;
}

// Values are reset first, and the keys may appear in any order. A missing or unreadable key
// returns false and can leave the fields before it already filled.
bool ParseCallValues(const std::string& line, CallValues* values) {
  *values = {};
  for (const NamedValue& named : kNamedValues) {
    const std::string key = std::string(named.name) + "=0x";
    const size_t at = line.find(key);
    // The key must start the line or follow a space, so it cannot match as the tail of a longer
    // name.
    if (at == std::string::npos || (at != 0 && line[at - 1] != ' '))
      return false;
    unsigned long long value = 0;
    // The width of 16 reads at most 16 hex digits, which is one ULONG64.
    if (std::sscanf(line.c_str() + at + key.size(), "%16llx", &value) != 1)
      return false;
    values->*named.field = value;
  }
  return true;
}

}  // namespace devicelinktest
