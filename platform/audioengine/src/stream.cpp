// One stream of the engine on an endpoint's host pin. The cyclic buffer is kept full ahead of the
// device: at RUN it holds a whole buffer of the source's frames, and each pass writes again what
// the device took since the last (render), or hands on what it wrote (capture). The position is
// checked against the machine clock at each pass: a position that moved less than the clock says
// (by more than a notification period or 2 ms, and two steps of the position) is a stall, one that
// moved more is a jump (see CheckAgainstClock).
#include <cstring>

#include "audioengine/engine.h"

namespace audioengine {

namespace {

constexpr ntemu::Duration kTolerance = std::chrono::milliseconds(2);

std::vector<UCHAR> PinCreateName(ULONG pin, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format, ULONG formatBytes) {
  KSPIN_CONNECT connect{};
  connect.Interface.Set = KSINTERFACESETID_Standard;
  connect.Interface.Id = KSINTERFACE_STANDARD_LOOPED_STREAMING;
  connect.Medium.Set = KSMEDIUMSETID_Standard;
  connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
  connect.PinId = pin;
  connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
  connect.Priority.PrioritySubClass = 1;
  std::vector<UCHAR> bytes(sizeof connect + formatBytes);
  std::memcpy(bytes.data(), &connect, sizeof connect);
  std::memcpy(bytes.data() + sizeof connect, &format, formatBytes);
  if (bytes.size() % 2 != 0)
    bytes.push_back(0);
  return bytes;
}

KSPROPERTY RtProperty(ULONG id, ULONG flags = KSPROPERTY_TYPE_GET) {
  KSPROPERTY property{};
  property.Set = KSPROPSETID_RtAudio;
  property.Id = id;
  property.Flags = flags;
  return property;
}

}  // namespace

Stream::Stream(AudioEngine& engine, const Endpoint& endpoint, const StreamConfig& config)
    : engine_(engine), endpoint_(endpoint), config_(config) {
  frameBytes_ = config.format.Format.nBlockAlign;
  byteRate_ = config.format.Format.nAvgBytesPerSec;
}

Stream::~Stream() { Close(); }

NTSTATUS Stream::Create(HANDLE filter) {
  filter_ = filter;
  ntemu::Process& process = engine_.Process();
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
  const bool extensible = config_.format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  const ULONG formatBytes = extensible ? sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) : sizeof(KSDATAFORMAT_WAVEFORMATEX);
  format.DataFormat.FormatSize = formatBytes;
  format.DataFormat.SampleSize = frameBytes_;
  format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  format.DataFormat.SubFormat = extensible ? config_.format.SubFormat : KSDATAFORMAT_SUBTYPE_PCM;
  format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  format.WaveFormatExt = config_.format;
  if (!extensible)
    format.WaveFormatExt.Format.cbSize = 0;
  const std::vector<UCHAR> parameters = PinCreateName(endpoint_.pin, format, formatBytes);
  std::u16string name = std::u16string(KSSTRING_Pin) + u"\\";
  name.append(reinterpret_cast<const char16_t*>(parameters.data()), parameters.size() / 2);
  engine_.Register(this);
  NTSTATUS status = process.OpenRelative(filter_, name, &pin_);
  if (!NT_SUCCESS(status)) {
    pin_ = nullptr;
    Close();
    return status;
  }
  KSRTAUDIO_BUFFER buffer{};
  if (config_.notifications > 0) {
    KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION property{};
    property.Property = RtProperty(KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION);
    property.RequestedBufferSize = config_.bufferBytes;
    property.NotificationCount = config_.notifications;
    status = engine_.Property(pin_, &property, sizeof property, &buffer, sizeof buffer);
    if (NT_SUCCESS(status))
      status = process.CreateEvent(false, false, &event_);
    if (NT_SUCCESS(status)) {
      KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY registration{RtProperty(KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT),
                                                         event_};
      status = engine_.Property(pin_, &registration, sizeof registration, nullptr, 0);
    }
  } else {
    KSRTAUDIO_BUFFER_PROPERTY property{};
    property.Property = RtProperty(KSPROPERTY_RTAUDIO_BUFFER);
    property.RequestedBufferSize = config_.bufferBytes;
    status = engine_.Property(pin_, &property, sizeof property, &buffer, sizeof buffer);
  }
  if (!NT_SUCCESS(status)) {
    Close();
    return status;
  }
  buffer_ = static_cast<UCHAR*>(buffer.BufferAddress);
  bufferBytes_ = buffer.ActualBufferSize;
  return STATUS_SUCCESS;
}

void Stream::Close() {
  ntemu::Process& process = engine_.Process();
  if (pin_ != nullptr) {
    SetState(KSSTATE_STOP);
    if (event_ != nullptr) {
      KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY registration{RtProperty(KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT),
                                                         event_};
      engine_.Property(pin_, &registration, sizeof registration, nullptr, 0);
    }
    process.Close(pin_);
    pin_ = nullptr;
  }
  if (event_ != nullptr) {
    process.Close(event_);
    event_ = nullptr;
  }
  if (filter_ != nullptr) {
    process.Close(filter_);
    filter_ = nullptr;
  }
  buffer_ = nullptr;
  running_ = false;
  engine_.Unregister(this);
}

NTSTATUS Stream::SetState(KSSTATE state) {
  KSPROPERTY property{};
  property.Set = KSPROPSETID_Connection;
  property.Id = KSPROPERTY_CONNECTION_STATE;
  property.Flags = KSPROPERTY_TYPE_SET;
  return engine_.Property(pin_, &property, sizeof property, &state, sizeof state);
}

NTSTATUS Stream::State(KSSTATE* state) {
  if (pin_ == nullptr)
    return STATUS_DEVICE_REMOVED;
  KSPROPERTY property{};
  property.Set = KSPROPSETID_Connection;
  property.Id = KSPROPERTY_CONNECTION_STATE;
  property.Flags = KSPROPERTY_TYPE_GET;
  return engine_.Property(pin_, &property, sizeof property, state, sizeof *state);
}

NTSTATUS Stream::Run() {
  if (pin_ == nullptr)
    return STATUS_DEVICE_REMOVED;
  KSAUDIO_POSITION position{};
  NTSTATUS status = Position(&position);
  if (!NT_SUCCESS(status))
    return status;
  if (!capture() && moved_ == 0)
    Fill(0, bufferBytes_);  // the whole buffer before the first RUN
  status = SetState(KSSTATE_RUN);
  if (NT_SUCCESS(status)) {
    running_ = true;
    lastOffset_ = static_cast<ULONG>(position.PlayOffset);
    quantumBytes_ = 0;
    lastPass_ = engine_.Kernel().Clock().Now();
    anchorTime_ = lastPass_;
    anchorBytes_ = moved_;
  }
  return status;
}

NTSTATUS Stream::Pause() {
  if (pin_ == nullptr)
    return STATUS_DEVICE_REMOVED;
  Service();
  running_ = false;
  return SetState(KSSTATE_PAUSE);
}

NTSTATUS Stream::Stop() {
  if (pin_ == nullptr)
    return STATUS_DEVICE_REMOVED;
  running_ = false;
  const NTSTATUS status = SetState(KSSTATE_STOP);
  moved_ = 0;
  lastOffset_ = 0;
  return status;
}

NTSTATUS Stream::Position(KSAUDIO_POSITION* position) {
  if (pin_ == nullptr)
    return STATUS_DEVICE_REMOVED;
  KSPROPERTY property{};
  property.Set = KSPROPSETID_Audio;
  property.Id = KSPROPERTY_AUDIO_POSITION;
  property.Flags = KSPROPERTY_TYPE_GET;
  return engine_.Property(pin_, &property, sizeof property, position, sizeof *position);
}

void Stream::Fill(ULONG offset, ULONG bytes) {
  while (bytes > 0) {
    const ULONG piece = std::min(bytes, bufferBytes_ - offset);
    if (source_)
      source_(buffer_ + offset, piece / frameBytes_);
    else
      std::memset(buffer_ + offset, 0, piece);
    bytes -= piece;
    offset = (offset + piece) % bufferBytes_;
  }
}

void Stream::Drain(ULONG offset, ULONG bytes) {
  while (bytes > 0) {
    const ULONG piece = std::min(bytes, bufferBytes_ - offset);
    if (sink_)
      sink_(buffer_ + offset, piece / frameBytes_);
    bytes -= piece;
    offset = (offset + piece) % bufferBytes_;
  }
}

// Since the last anchor the position must have moved what the clock says, within the tolerance
// and two steps of the position: drivers move it in steps (a packet, a period, a quantum of their
// own), which Windows tolerates, and a step may come a step late after one that came early (a
// driver whose steps follow the device's own blocks); the step is learned as the least movement
// seen in a pass. The clock starts with the first step after RUN (the first captured packet, or
// the first one taken for the device, comes when it comes). A render position ahead of the clock
// is the driver queueing what the engine had written; ahead of it for capture, or behind for
// either, is a glitch. A glitch re-anchors.
void Stream::CheckAgainstClock(ULONGLONG moved) {
  const ntemu::MachineTime now = engine_.Kernel().Clock().Now();
  lastPass_ = now;
  ULONGLONG expected = static_cast<ULONGLONG>((now - anchorTime_).count()) * byteRate_ / 1'000'000'000ull;
  if (quantumBytes_ == 0 && moved == 0) {
    if (expected > bufferBytes_)
      Report(Glitch::Kind::Stall, now, expected, 0, 0);  // a whole buffer's time and not one step
    return;
  }
  if (quantumBytes_ == 0 || (moved > 0 && moved < quantumBytes_)) {
    if (quantumBytes_ == 0) {
      anchorTime_ = now;
      anchorBytes_ = moved_;
      expected = 0;
    }
    quantumBytes_ = moved;
  }
  const ULONGLONG actual = moved_ + moved - anchorBytes_;
  const ntemu::Duration window = std::max(kTolerance, Period());
  const ULONGLONG tolerance = static_cast<ULONGLONG>(window.count()) * byteRate_ / 1'000'000'000ull + 2 * quantumBytes_;
  if (actual + tolerance >= expected && actual <= expected + tolerance)
    return;
  if (actual + tolerance >= expected && !capture()) {
    anchorTime_ = now;  // queued ahead: the position runs ahead of the device from here
    anchorBytes_ = moved_ + moved;
    return;
  }
  Report(actual < expected ? Glitch::Kind::Stall : Glitch::Kind::Jump, now, expected, actual, moved);
}

void Stream::Report(Glitch::Kind kind, ntemu::MachineTime at, ULONGLONG expected, ULONGLONG actual, ULONGLONG moved) {
  {
    std::lock_guard<std::mutex> guard(glitchLock_);
    glitches_.push_back({kind, at, expected, actual});
  }
  anchorTime_ = at;
  anchorBytes_ = moved_ + moved;
}

NTSTATUS Stream::Service() {
  if (lost_) {
    Close();
    return STATUS_DEVICE_REMOVED;
  }
  if (pin_ == nullptr)
    return STATUS_DEVICE_REMOVED;
  if (!running_)
    return STATUS_SUCCESS;
  // With notifications the engine waits for the driver's event; it looks at the position anyway
  // when two periods went by without one.
  if (event_ != nullptr && engine_.Process().WaitForEvent(event_, ntemu::Duration(0)) != STATUS_SUCCESS &&
      engine_.Kernel().Clock().Now() - lastPass_ < 2 * Period())
    return STATUS_SUCCESS;
  KSAUDIO_POSITION position{};
  const NTSTATUS status = Position(&position);
  if (!NT_SUCCESS(status))
    return status;
  const auto offset = static_cast<ULONG>(position.PlayOffset);
  const ULONG moved = (offset + bufferBytes_ - lastOffset_) % bufferBytes_;
  CheckAgainstClock(moved);
  if (capture())
    Drain(lastOffset_, moved);
  else
    Fill(lastOffset_, moved);
  lastOffset_ = offset;
  moved_ += moved;
  return STATUS_SUCCESS;
}

ntemu::Duration Stream::Period() const {
  if (config_.notifications == 0 || byteRate_ == 0)
    return kTolerance;
  const ULONGLONG period = bufferBytes_ / config_.notifications;
  return ntemu::Duration(static_cast<int64_t>(period * 1'000'000'000ull / byteRate_));
}

std::vector<Glitch> Stream::Glitches() const {
  std::lock_guard<std::mutex> guard(glitchLock_);
  return glitches_;
}

}  // namespace audioengine
