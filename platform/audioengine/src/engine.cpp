// The engine's process, endpoint discovery and format negotiation.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "audioengine/engine.h"
#include "ntemu/registry.h"

namespace audioengine {

namespace {

// A pin-level request: the property set and id, plus the pin it concerns; reads are the default.
KSP_PIN PinProperty(const GUID& set, ULONG id, ULONG pin, ULONG flags = KSPROPERTY_TYPE_GET) {
  KSP_PIN property{};
  property.Property.Set = set;
  property.Property.Id = id;
  property.Property.Flags = flags;
  property.PinId = pin;
  return property;
}

// The filter-level counterpart, with no pin id.
KSPROPERTY FilterProperty(const GUID& set, ULONG id) {
  KSPROPERTY property{};
  property.Set = set;
  property.Id = id;
  property.Flags = KSPROPERTY_TYPE_GET;
  return property;
}

// Asks for the size first, then for the value.
NTSTATUS ReadVariable(AudioEngine& engine, HANDLE object, const void* property, ULONG propertyBytes,
                      std::vector<UCHAR>* value) {
  // The first call has no buffer and only asks for the size; a driver answers with
  // STATUS_BUFFER_OVERFLOW or success and puts the byte count in `needed`. Any other failure is
  // returned with `value` untouched.
  ULONG_PTR needed = 0;
  NTSTATUS status = engine.Property(object, property, propertyBytes, nullptr, 0, &needed);
  if (status != STATUS_BUFFER_OVERFLOW && !NT_SUCCESS(status))
    return status;
  value->assign(needed, 0);
  if (needed == 0)
    return STATUS_SUCCESS;
  ULONG_PTR got = 0;
  status = engine.Property(object, property, propertyBytes, value->data(), static_cast<ULONG>(needed), &got);
  // Trimmed to what the second call actually wrote, which can be less than announced.
  value->resize(got);
  return status;
}

template <typename T>
NTSTATUS ReadFixed(AudioEngine& engine, HANDLE object, const KSP_PIN& property, T* value) {
  // Callers ignore the status in most places, so on failure the value keeps whatever it was
  // initialised with.
  return engine.Property(object, &property, sizeof property, value, sizeof(T));
}

template <typename T>
std::vector<T> ItemsOf(const std::vector<UCHAR>& multiple) {
  std::vector<T> items;
  if (multiple.size() < sizeof(KSMULTIPLE_ITEM))
    return items;
  KSMULTIPLE_ITEM header;
  std::memcpy(&header, multiple.data(), sizeof header);
  // Stops at the header's count or at the end of the answer, whichever comes first: a header
  // saying 3 items with room for only 2 yields 2.
  for (ULONG k = 0; k < header.Count && sizeof header + (k + 1) * sizeof(T) <= multiple.size(); ++k) {
    T item;
    std::memcpy(&item, multiple.data() + sizeof header + k * sizeof(T), sizeof(T));
    items.push_back(item);
  }
  return items;
}

std::u16string WideString(const std::vector<UCHAR>& bytes) {
  // Byte pairs become UTF-16 units; an odd trailing byte is dropped, and trailing NULs are
  // stripped, so 10 bytes holding "Line" and a NUL give "Line".
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  while (!text.empty() && text.back() == 0)
    text.pop_back();
  return text;
}

// The filter pin a topology path from `start` leads to through the filter's nodes.
bool OtherEnd(const std::vector<KSTOPOLOGY_CONNECTION>& connections, ULONG start, ULONG* end) {
  // Depth-first walk over connections taken in both directions. At internal nodes any pin
  // continues the path; at KSFILTER_NODE the pin must match. The start is marked seen, so it can
  // never be the answer, and `seen` stops cycles. The first other filter pin reached wins; false
  // means no path.
  std::set<std::pair<ULONG, ULONG>> seen{{KSFILTER_NODE, start}};
  std::vector<std::pair<ULONG, ULONG>> frontier{{KSFILTER_NODE, start}};
  while (!frontier.empty()) {
    auto [node, pin] = frontier.back();
    frontier.pop_back();
    for (const auto& c : connections) {
      std::pair<ULONG, ULONG> next;
      if (c.FromNode == node && (node != KSFILTER_NODE || c.FromNodePin == pin))
        next = {c.ToNode, c.ToNodePin};
      else if (c.ToNode == node && (node != KSFILTER_NODE || c.ToNodePin == pin))
        next = {c.FromNode, c.FromNodePin};
      else
        continue;
      if (!seen.insert(next).second)
        continue;
      if (next.first == KSFILTER_NODE) {
        *end = next.second;
        return true;
      }
      frontier.push_back(next);
    }
  }
  return false;
}

// FriendlyName that the installation wrote for the filter's KSCATEGORY_AUDIO interface.
std::u16string InterfaceFriendlyName(const std::u16string& link, const GUID& linkClass) {
  // The link must look like a prefix, then a body, then a backslash and a reference string; the
  // last occurrence of the link's class id in the body is replaced by KSCATEGORY_AUDIO's, and the
  // key is rebuilt from the pieces.
  if (link.rfind(u"\\??\\", 0) != 0)
    return {};
  std::u16string rest = link.substr(4);
  const size_t slash = rest.find(u'\\');
  if (slash == std::u16string::npos)
    return {};
  std::string body(rest.begin(), rest.begin() + static_cast<long>(slash));
  const std::string reference(rest.begin() + static_cast<long>(slash) + 1, rest.end());
  const std::string from = ntemu::GuidText(linkClass);
  const std::string to = ntemu::GuidText(KSCATEGORY_AUDIO);
  const size_t at = body.rfind(from);
  if (at != std::string::npos)
    body.replace(at, from.size(), to);
  const std::string key =
      std::string(ntemu::kDeviceClassesRoot) + "\\" + to + "\\##?#" + body + "\\#" + reference + "\\Device Parameters";
  const auto value = ntemu::Registry().GetValue(key, "FriendlyName");
  // Only a REG_SZ value is used; anything else gives an empty name.
  if (!value || value->type != REG_SZ)
    return {};
  return WideString(std::vector<UCHAR>(value->data.begin(), value->data.end()));
}

}  // namespace

std::u16string Endpoint::FriendlyName() const {
  // Without a device name the jack name stands alone, otherwise it becomes for example "Line Out
  // (Device)".
  if (deviceName.empty())
    return jackName;
  return jackName + u" (" + deviceName + u")";
}

AudioEngine::AudioEngine(ntemu::Kernel& kernel) : kernel_(kernel), process_(kernel.CreateProcess("audiodg")) {
  // Interface notices come on the thread that changes the device, so the handler only flags
  // streams.
  subscription_ = ntemu::SubscribeDeviceInterfaces(
      [this](const ntemu::DeviceInterfaceChange& change) { InterfaceChanged(change.arrival, change.symbolicLink); });
}

AudioEngine::~AudioEngine() {
  // Unsubscribing first keeps notices from reaching the engine during teardown.
  ntemu::UnsubscribeDeviceInterfaces(subscription_);
  std::vector<Stream*> open;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The list is copied under the lock and the streams are closed outside it, so the lock is not
    // held while each one closes.
    open = streams_;
  }
  for (Stream* stream : open)
    stream->Close();
  if (watchedFilter_ != nullptr) {
    // The event is disabled with the same KSEVENTDATA it was enabled with, before its filter
    // handle goes.
    process_.DeviceIoControl(watchedFilter_, IOCTL_KS_DISABLE_EVENT, &watchData_, sizeof watchData_, nullptr, 0,
                             nullptr);
    process_.Close(watchedFilter_);
  }
  if (watchEvent_ != nullptr)
    process_.Close(watchEvent_);
  // The process goes last, after every handle opened in it is closed.
  kernel_.DestroyProcess(process_);
}

NTSTATUS AudioEngine::Property(HANDLE object, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                               ULONG_PTR* information) {
  // Every request goes through the engine's process, so `object` must be a handle of that process.
  return process_.DeviceIoControl(object, IOCTL_KS_PROPERTY, property, propertyBytes, value, valueBytes, information);
}

void AudioEngine::Register(Stream* stream) {
  std::lock_guard<std::mutex> guard(lock_);
  streams_.push_back(stream);
}

void AudioEngine::Unregister(Stream* stream) {
  std::lock_guard<std::mutex> guard(lock_);
  // Removes every entry for the stream, if there are several.
  std::erase(streams_, stream);
}

// A removal is only noted here (notices come on the thread that changes the device); the stream
// closes itself at its next pass, as the engine's own thread would.
void AudioEngine::InterfaceChanged(bool arrival, const std::u16string& link) {
  if (arrival)
    return;
  std::lock_guard<std::mutex> guard(lock_);
  for (Stream* stream : streams_) {
    // lost_ is atomic because this thread sets it and the servicing thread reads it.
    if (stream->endpoint_.waveFilter == link)
      stream->lost_ = true;
  }
}

std::vector<Endpoint> AudioEngine::Endpoints() {
  std::vector<Endpoint> endpoints;
  // Render endpoints come first in the result, then capture.
  for (const auto& [category, capture] : {std::pair{KSCATEGORY_RENDER, false}, std::pair{KSCATEGORY_CAPTURE, true}}) {
    for (const auto& link : ntemu::EnabledDeviceInterfaces(category)) {
      HANDLE filter = nullptr;
      if (!NT_SUCCESS(process_.OpenDevice(link, &filter)))
        continue;
      ULONG pins = 0;
      const KSPROPERTY count = FilterProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES);
      // The status is not checked; on failure `pins` stays 0, no host pin is found and the filter
      // is skipped.
      Property(filter, &count, sizeof count, &pins, sizeof pins);
      Endpoint endpoint;
      endpoint.waveFilter = link;
      endpoint.capture = capture;
      endpoint.deviceName = InterfaceFriendlyName(link, category);
      bool hostFound = false;
      for (ULONG pin = 0; pin < pins; ++pin) {
        ULONG communication = 0;
        ReadFixed(*this, filter, PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, pin), &communication);
        // The first sink or bidirectional pin becomes the host pin, and its physical connection is
        // not read; later such pins go on to the connection check.
        if ((communication == KSPIN_COMMUNICATION_SINK || communication == KSPIN_COMMUNICATION_BOTH) && !hostFound) {
          endpoint.pin = pin;
          hostFound = true;
          continue;
        }
        const KSP_PIN connection = PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, pin);
        std::vector<UCHAR> answer;
        // Pins without a physical connection are skipped; each one that has one overwrites the
        // topology link and pin, so the last one wins.
        if (!NT_SUCCESS(ReadVariable(*this, filter, &connection, sizeof connection, &answer)) ||
            answer.size() < sizeof(KSPIN_PHYSICALCONNECTION))
          continue;
        const auto* physical = reinterpret_cast<const KSPIN_PHYSICALCONNECTION*>(answer.data());
        endpoint.topologyFilter = physical->SymbolicLinkName;
        endpoint.jackPin = physical->Pin;
      }
      process_.Close(filter);
      // A filter without a host pin yields no endpoint; its handle is already closed.
      if (!hostFound)
        continue;
      HANDLE topology = nullptr;
      // If the topology filter is absent or will not open, the endpoint is still listed, without
      // jack details.
      if (!endpoint.topologyFilter.empty() && NT_SUCCESS(process_.OpenDevice(endpoint.topologyFilter, &topology))) {
        const KSPROPERTY connections = FilterProperty(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS);
        std::vector<UCHAR> answer;
        // On failure `answer` stays empty, no path is found, and jackPin stays the bridge pin.
        ReadVariable(*this, topology, &connections, sizeof connections, &answer);
        ULONG jack = 0;
        // jackPin was the bridge pin's number on the topology filter; it becomes the filter pin at
        // the other end of the node path, which is the jack.
        if (OtherEnd(ItemsOf<KSTOPOLOGY_CONNECTION>(answer), endpoint.jackPin, &jack))
          endpoint.jackPin = jack;
        ReadFixed(*this, topology, PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, endpoint.jackPin),
                  &endpoint.jackCategory);
        const KSP_PIN name = PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, endpoint.jackPin);
        // `answer` is reused, but it is read only when this request succeeds.
        if (NT_SUCCESS(ReadVariable(*this, topology, &name, sizeof name, &answer)))
          endpoint.jackName = WideString(answer);
        const KSP_PIN jacks = PinProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, endpoint.jackPin);
        if (NT_SUCCESS(ReadVariable(*this, topology, &jacks, sizeof jacks, &answer)))
          endpoint.jacks = ItemsOf<KSJACK_DESCRIPTION>(answer);
        process_.Close(topology);
      }
      endpoints.push_back(std::move(endpoint));
    }
  }
  return endpoints;
}

NTSTATUS AudioEngine::DeviceFormat(const Endpoint& endpoint, WAVEFORMATEXTENSIBLE* format) {
  HANDLE filter = nullptr;
  NTSTATUS status = process_.OpenDevice(endpoint.waveFilter, &filter);
  if (!NT_SUCCESS(status))
    return status;
  std::vector<UCHAR> ranges;
  const KSP_PIN rangesProperty = PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, endpoint.pin);
  status = ReadVariable(*this, filter, &rangesProperty, sizeof rangesProperty, &ranges);
  // A failed ranges read is returned as is.
  if (NT_SUCCESS(status)) {
    // The request: the KSP_PIN, then the pin's own ranges as the ones the engine can take.
    std::vector<UCHAR> request(sizeof(KSP_PIN));
    const KSP_PIN intersection = PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, endpoint.pin);
    std::memcpy(request.data(), &intersection, sizeof intersection);
    request.insert(request.end(), ranges.begin(), ranges.end());
    std::vector<UCHAR> result;
    status = ReadVariable(*this, filter, request.data(), static_cast<ULONG>(request.size()), &result);
    if (NT_SUCCESS(status) && result.size() >= sizeof(KSDATAFORMAT_WAVEFORMATEX)) {
      *format = WAVEFORMATEXTENSIBLE{};
      // The answer is a KSDATAFORMAT followed by the wave format. At most
      // sizeof(WAVEFORMATEXTENSIBLE) bytes are copied into the zeroed struct, so an answer holding
      // only a WAVEFORMATEX leaves the extension zero.
      const size_t wave = result.size() - sizeof(KSDATAFORMAT);
      std::memcpy(format, result.data() + sizeof(KSDATAFORMAT), std::min(wave, sizeof *format));
    } else if (NT_SUCCESS(status)) {
      // A successful answer too short for a wave format counts as no match.
      status = STATUS_NO_MATCH;
    }
  }
  // Reached on every path after the filter opened, so the handle is never left open.
  process_.Close(filter);
  return status;
}

NTSTATUS AudioEngine::IsFormatSupported(const Endpoint& endpoint, const WAVEFORMATEXTENSIBLE& format) {
  HANDLE filter = nullptr;
  NTSTATUS status = process_.OpenDevice(endpoint.waveFilter, &filter);
  if (!NT_SUCCESS(status))
    return status;
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE value{};
  value.DataFormat.FormatSize = sizeof value;
  value.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  // Only an extensible format carries a subformat; any other tag is sent as PCM.
  value.DataFormat.SubFormat =
      format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? format.SubFormat : KSDATAFORMAT_SUBTYPE_PCM;
  value.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  value.DataFormat.SampleSize = format.Format.nBlockAlign;
  value.WaveFormatExt = format;
  const KSP_PIN propose =
      PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, endpoint.pin, KSPROPERTY_TYPE_SET);
  // A set request: the driver's status is the answer, and nothing is read back.
  status = process_.DeviceIoControl(filter, IOCTL_KS_PROPERTY, &propose, sizeof propose, &value, sizeof value, nullptr);
  process_.Close(filter);
  return status;
}

NTSTATUS AudioEngine::OpenStream(const Endpoint& endpoint, const StreamConfig& config,
                                 std::unique_ptr<Stream>* stream) {
  HANDLE filter = nullptr;
  NTSTATUS status = process_.OpenDevice(endpoint.waveFilter, &filter);
  if (!NT_SUCCESS(status))
    return status;
  std::unique_ptr<Stream> created(new Stream(*this, endpoint, config));
  status = created->Create(filter);
  if (!NT_SUCCESS(status))
    return status;
  *stream = std::move(created);
  return STATUS_SUCCESS;
}

NTSTATUS AudioEngine::WatchFormatChange(const Endpoint& endpoint) {
  // The filter handle and event stay open in members so the event remains enabled; the destructor
  // disables it with the stored watchData_.
  NTSTATUS status = process_.OpenDevice(endpoint.waveFilter, &watchedFilter_);
  if (NT_SUCCESS(status))
    status = process_.CreateEvent(false, false, &watchEvent_);
  if (!NT_SUCCESS(status))
    return status;
  KSE_PIN event{};
  event.Event.Set = KSEVENTSETID_PinCapsChange;
  event.Event.Id = KSEVENT_PINCAPS_FORMATCHANGE;
  event.Event.Flags = KSEVENT_TYPE_ENABLE;
  event.PinId = endpoint.pin;
  watchData_.NotificationType = KSEVENTF_EVENT_HANDLE;
  watchData_.EventHandle.Event = watchEvent_;
  return process_.DeviceIoControl(watchedFilter_, IOCTL_KS_ENABLE_EVENT, &event, sizeof event, &watchData_,
                                  sizeof watchData_, nullptr);
}

bool AudioEngine::FormatChanged() {
  // A zero-length wait only polls; before WatchFormatChange has succeeded, the answer is false.
  return watchEvent_ != nullptr && process_.WaitForEvent(watchEvent_, ntemu::Duration(0)) == STATUS_SUCCESS;
}

}  // namespace audioengine
