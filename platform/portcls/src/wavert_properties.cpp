// The properties of a WaveRT pin the port answers by calling the miniport's stream: state and
// format (connection set), position (audio set), and the real-time audio set: buffer with or
// without notifications, notification events, latency, registers, packets.
#include "wavert.h"

namespace pcemu {

namespace {

// Every handler here takes the pin's stream to be a WaveRtStream; the static_cast does no check,
// so these handlers fit only WaveRT pins.
WaveRtStream& StreamOf(PropertyCall& call) { return *static_cast<WaveRtStream*>(call.pin->stream.get()); }

template <typename T>
NTSTATUS Answer(PropertyCall& call, const T& value) {
  const NTSTATUS status = CheckValueSize(call, sizeof(T));
  if (NT_SUCCESS(status))
    RtlCopyMemory(call.value, &value, sizeof(T));
  return status;
}

template <typename T>
const T* InputAs(PropertyCall& call) {
  // Returns null when the property's input is shorter than T, so a handler rejects it with one
  // test; longer input is accepted and the extra bytes are ignored.
  return call.input.size() >= sizeof(T) ? reinterpret_cast<const T*>(call.input.data()) : nullptr;
}

NTSTATUS State(PropertyCall& call) {
  if (call.verb == KSPROPERTY_TYPE_GET) {
    KSSTATE state;
    StreamOf(call).GetState(&state);
    return Answer(call, state);
  }
  // A SET reads the new state from the value buffer, so its length is checked before the cast.
  if (call.valueLength < sizeof(KSSTATE))
    return STATUS_BUFFER_TOO_SMALL;
  return StreamOf(call).SetState(*static_cast<KSSTATE*>(call.value));
}

NTSTATUS DataFormat(PropertyCall& call) {
  return call.verb == KSPROPERTY_TYPE_GET ? StreamOf(call).GetFormat(call) : StreamOf(call).SetFormat(call);
}

NTSTATUS Position(PropertyCall& call) {
  const NTSTATUS status = CheckValueSize(call, sizeof(KSAUDIO_POSITION));
  if (!NT_SUCCESS(status))
    return status;
  return StreamOf(call).GetPosition(static_cast<KSAUDIO_POSITION*>(call.value));
}

NTSTATUS Buffer(PropertyCall& call) {
  // Both buffer properties share this handler; the property id decides which input structure is
  // expected and whether a notification count is read. Input is checked before output, so a short
  // input reports STATUS_INVALID_BUFFER_SIZE even when the output is also too small.
  const bool notifying = call.property.Id == KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION;
  ULONG requested = 0;
  ULONG notifications = 0;
  if (notifying) {
    const auto* input = InputAs<KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION>(call);
    if (input == nullptr)
      return STATUS_INVALID_BUFFER_SIZE;
    requested = input->RequestedBufferSize;
    notifications = input->NotificationCount;
  } else {
    const auto* input = InputAs<KSRTAUDIO_BUFFER_PROPERTY>(call);
    if (input == nullptr)
      return STATUS_INVALID_BUFFER_SIZE;
    requested = input->RequestedBufferSize;
  }
  NTSTATUS status = CheckValueSize(call, sizeof(KSRTAUDIO_BUFFER));
  if (!NT_SUCCESS(status))
    return status;
  return StreamOf(call).AllocateBuffer(call.irp, requested, notifications, notifying,
                                       static_cast<KSRTAUDIO_BUFFER*>(call.value));
}

NTSTATUS NotificationEvent(PropertyCall& call) {
  const auto* input = InputAs<KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY>(call);
  if (input == nullptr)
    return STATUS_INVALID_BUFFER_SIZE;
  // Registering and unregistering return no data, so the output size is set to zero; the property
  // id picks between the two.
  call.valueSize = 0;
  return StreamOf(call).RegisterEvent(call.irp, input->NotificationEvent,
                                      call.property.Id == KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT);
}

NTSTATUS Latency(PropertyCall& call) {
  KSRTAUDIO_HWLATENCY latency;
  StreamOf(call).GetLatency(&latency);
  return Answer(call, latency);
}

NTSTATUS Register(PropertyCall& call) {
  // Only the input's size is checked; its contents are not read, as the register kind comes from
  // the property id.
  if (InputAs<KSRTAUDIO_HWREGISTER_PROPERTY>(call) == nullptr)
    return STATUS_INVALID_BUFFER_SIZE;
  const NTSTATUS status = CheckValueSize(call, sizeof(KSRTAUDIO_HWREGISTER));
  if (!NT_SUCCESS(status))
    return status;
  return StreamOf(call).GetRegister(call.property.Id == KSPROPERTY_RTAUDIO_CLOCKREGISTER,
                                    static_cast<KSRTAUDIO_HWREGISTER*>(call.value));
}

NTSTATUS NotificationSupport(PropertyCall& call) {
  const BOOL supported = StreamOf(call).Notifies() ? TRUE : FALSE;
  return Answer(call, supported);
}

NTSTATUS PacketCount(PropertyCall& call) {
  // Output() is null when the miniport's stream did not offer the output-stream interface, and the
  // packet properties then report STATUS_NOT_SUPPORTED.
  IMiniportWaveRTOutputStream* output = StreamOf(call).Output();
  if (output == nullptr)
    return STATUS_NOT_SUPPORTED;
  ULONG count = 0;
  const NTSTATUS status = output->GetPacketCount(&count);
  return NT_SUCCESS(status) ? Answer(call, count) : status;
}

NTSTATUS PresentationPosition(PropertyCall& call) {
  IMiniportWaveRTOutputStream* output = StreamOf(call).Output();
  if (output == nullptr)
    return STATUS_NOT_SUPPORTED;
  KSAUDIO_PRESENTATION_POSITION position{};
  const NTSTATUS status = output->GetOutputStreamPresentationPosition(&position);
  return NT_SUCCESS(status) ? Answer(call, position) : status;
}

NTSTATUS ReadPacket(PropertyCall& call) {
  IMiniportWaveRTInputStream* input = StreamOf(call).Input();
  if (input == nullptr)
    return STATUS_NOT_SUPPORTED;
  KSRTAUDIO_GETREADPACKET_INFO info{};
  DWORD flags = 0;
  // The miniport writes its flags into a DWORD that is then stored in the info's Flags field; the
  // info is returned only when the miniport succeeds.
  const NTSTATUS status =
      input->GetReadPacket(&info.PacketNumber, &flags, &info.PerformanceCounterValue, &info.MoreData);
  info.Flags = flags;
  return NT_SUCCESS(status) ? Answer(call, info) : status;
}

NTSTATUS WritePacket(PropertyCall& call) {
  IMiniportWaveRTOutputStream* output = StreamOf(call).Output();
  if (output == nullptr)
    return STATUS_NOT_SUPPORTED;
  // For this SET the value buffer carries the packet's input, read as
  // KSRTAUDIO_SETWRITEPACKET_INFO once its length is checked.
  if (call.valueLength < sizeof(KSRTAUDIO_SETWRITEPACKET_INFO))
    return STATUS_BUFFER_TOO_SMALL;
  const auto* info = static_cast<const KSRTAUDIO_SETWRITEPACKET_INFO*>(call.value);
  return output->SetWritePacket(info->PacketNumber, info->Flags, info->EosPacketLength);
}

// One row per supported property: its set, its id, the verbs allowed as a bitmask, and the
// handler.
struct PinItem {
  const GUID* set;
  ULONG id;
  ULONG verbs;
  BuiltinHandler handler;
};

constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;

// The notification-event rows are GET although they register or unregister, and the write-packet
// row is the only SET-only one.
const PinItem kPinItems[] = {
    {&KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, kGet | kSet, State},
    {&KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, kGet | kSet, DataFormat},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, kGet, Position},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER, kGet, Buffer},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION, kGet, Buffer},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, kGet, NotificationEvent},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT, kGet, NotificationEvent},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_HWLATENCY, kGet, Latency},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_POSITIONREGISTER, kGet, Register},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_CLOCKREGISTER, kGet, Register},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT, kGet, NotificationSupport},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_PACKETCOUNT, kGet, PacketCount},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_PRESENTATION_POSITION, kGet, PresentationPosition},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_GETREADPACKET, kGet, ReadPacket},
    {&KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_SETWRITEPACKET, kSet, WritePacket},
};

}  // namespace

// Linear search matching set, id and any overlap of the verb with the row's mask; a SET of
// KSPROPERTY_RTAUDIO_BUFFER finds the row, but its mask is GET only, so the result is nullptr.
BuiltinHandler FindWaveRtPinProperty(const GUID& set, ULONG id, ULONG verb) {
  for (const auto& item : kPinItems) {
    if (IsEqualGUID(*item.set, set) && item.id == id && (item.verbs & verb) != 0)
      return item.handler;
  }
  return nullptr;
}

}  // namespace pcemu
