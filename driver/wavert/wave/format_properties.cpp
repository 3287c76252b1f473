// The wave filters' own properties and their event: format proposals on a host pin (with and
// without a signal-processing mode), the basic-support answer, and the format-change event that
// the adapter raises when the device's rate changes. Instances and values are the client's: each
// size is checked before a byte of it is read.
#include "wave/wave_miniport.h"

// KSP_PIN after its KSPROPERTY: the pin id and a reserved word.
constexpr ULONG QEN_PIN_INSTANCE_BYTES = sizeof(KSP_PIN) - sizeof(KSPROPERTY);
// The size of a proposal value: the KSDATAFORMAT followed by a full WAVEFORMATEXTENSIBLE.
constexpr ULONG QEN_PROPOSAL_BYTES = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
// Passed as the type to leave PropTypeSet zeroed in the description.
constexpr ULONG QEN_VT_EMPTY = 0;

// Answers in the largest shape the value buffer holds. Under a ULONG nothing is written and
// ValueSize becomes 0. From a ULONG up to just under a KSPROPERTY_DESCRIPTION, only the access
// flags are written. Otherwise it writes a zeroed description with the flags and, when type is
// nonzero, the general property type.
NTSTATUS QenAnswerBasicSupport(PPCPROPERTY_REQUEST request, ULONG accessFlags, ULONG type) {
  if (request->ValueSize < sizeof(ULONG)) {
    request->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
    *static_cast<PULONG>(request->Value) = accessFlags;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(request->Value);
  RtlZeroMemory(description, sizeof(*description));
  description->AccessFlags = accessFlags;
  description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
  if (type != QEN_VT_EMPTY) {
    description->PropTypeSet.Set = KSPROPTYPESETID_General;
    description->PropTypeSet.Id = type;
  }
  request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
  return STATUS_SUCCESS;
}

static BOOLEAN IsHostPin(const PinFormatEntry* entry) {
  return entry->pinKind == QEN_PIN_RENDER_HOST || entry->pinKind == QEN_PIN_CAPTURE_HOST;
}

static NTSTATUS ProposeFormat(WaveMiniport* miniport, PPCPROPERTY_REQUEST request) {
  // The pin id is the first ULONG of the instance, so the instance must hold it before it is read.
  if (request->InstanceSize < QEN_PIN_INSTANCE_BYTES) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG pin = *static_cast<const ULONG*>(request->Instance);
  const PinFormatEntry* entry = miniport->PinEntry(pin);
  if (entry == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!IsHostPin(entry)) {
    return STATUS_NOT_SUPPORTED;
  }
  // Basic support is answered from the property item's own flags, before the proposal size checks.
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    return QenAnswerBasicSupport(request, request->PropertyItem->Flags, QEN_VT_EMPTY);
  }
  // A zero-size value is a size query: it reports the proposal size with STATUS_BUFFER_OVERFLOW.
  if (request->ValueSize == 0) {
    request->ValueSize = QEN_PROPOSAL_BYTES;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->ValueSize < QEN_PROPOSAL_BYTES) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  // Only SET is answered. A GET proposal is refused, and a verb with neither bit succeeds without
  // reading the value.
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if ((request->Verb & KSPROPERTY_TYPE_SET) == 0) {
    return STATUS_SUCCESS;
  }
  const auto* format = static_cast<const KSDATAFORMAT*>(request->Value);
  const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(format + 1);
  // The buffer holds at least a full proposal here, so these two fields can be read. They reject
  // early against the stored rate, and IsFormatSupported then refreshes the rate and checks the
  // whole format against the pin's table.
  if (wave->wBitsPerSample < 16 || wave->nSamplesPerSec != miniport->CurrentRate()) {
    return STATUS_NO_MATCH;
  }
  return miniport->IsFormatSupported(pin, format, request->ValueSize);
}

// Only a mode that declares a default format can answer; no mode of this driver declares one.
static NTSTATUS ProposeFormatWithMode(WaveMiniport* miniport, PPCPROPERTY_REQUEST request) {
  if (request->InstanceSize < QEN_PIN_INSTANCE_BYTES) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG pin = *static_cast<const ULONG*>(request->Instance);
  // The pin is bounded by the pin count before PinEntry, which also bounds it by the format table.
  if (pin >= miniport->PinCount()) {
    return STATUS_INVALID_PARAMETER;
  }
  miniport->RefreshRate();
  const PinFormatEntry* entry = miniport->PinEntry(pin);
  if (entry == nullptr || entry->modeCount == 0) {
    return STATUS_NOT_SUPPORTED;
  }
  for (ULONG k = 0; k < entry->modeCount; ++k) {
    const KSDATAFORMAT* format = entry->modes[k].defaultFormat;
    if (format == nullptr) {
      continue;
    }
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
      return QenAnswerBasicSupport(request, request->PropertyItem->Flags, QEN_VT_EMPTY);
    }
    // ValueSize is set to the format's size even when the buffer is too short, so the caller
    // learns how much to supply. A size of 0 gives STATUS_BUFFER_OVERFLOW, and any other short
    // size gives STATUS_BUFFER_TOO_SMALL.
    const ULONG given = request->ValueSize;
    request->ValueSize = format->FormatSize;
    if (given < format->FormatSize) {
      return given == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(request->Value, format, format->FormatSize);
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_SUPPORTED;
}

// The miniport a request is for, referenced, or null.
static WaveMiniport* MiniportOf(PUNKNOWN target) {
  PMINIPORTWAVERT wave = nullptr;
  // A successful QueryInterface returns a referenced pointer, and each caller below releases it.
  if (target == nullptr || !NT_SUCCESS(target->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<PVOID*>(&wave)))) {
    return nullptr;
  }
  return static_cast<WaveMiniport*>(wave);
}

NTSTATUS QenWaveFilterProperty(PPCPROPERTY_REQUEST request) {
  WaveMiniport* miniport = MiniportOf(request->MajorTarget);
  if (miniport == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const PCPROPERTY_ITEM* item = request->PropertyItem;
  // Any property item other than the two pin proposals falls through to
  // STATUS_INVALID_DEVICE_REQUEST.
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  if (IsEqualGUID(*item->Set, KSPROPSETID_Pin) && item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT) {
    status = ProposeFormat(miniport, request);
  } else if (IsEqualGUID(*item->Set, KSPROPSETID_Pin) && item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT2) {
    status = ProposeFormatWithMode(miniport, request);
  }
  // Drops the reference MiniportOf took, whatever the outcome.
  miniport->Release();
  return status;
}

NTSTATUS QenWaveFilterEvent(PPCEVENT_REQUEST request) {
  if (request->EventItem == nullptr || !IsEqualGUID(*request->EventItem->Set, KSEVENTSETID_PinCapsChange)) {
    return STATUS_INVALID_PARAMETER;
  }
  switch (request->Verb) {
    case PCEVENT_VERB_ADD: {
      // A missing entry gives STATUS_UNSUCCESSFUL, and an event id other than the format change
      // gives STATUS_INVALID_PARAMETER.
      if (request->EventEntry == nullptr || request->EventItem->Id != KSEVENT_PINCAPS_FORMATCHANGE) {
        return request->EventEntry == nullptr ? STATUS_UNSUCCESSFUL : STATUS_INVALID_PARAMETER;
      }
      WaveMiniport* miniport = MiniportOf(request->MajorTarget);
      const NTSTATUS status =
          miniport != nullptr && miniport->PortEvents() != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
      if (NT_SUCCESS(status)) {
        // The entry is handed to the port's event list, and nothing in this handler takes it off
        // again.
        miniport->PortEvents()->AddEventToEventList(request->EventEntry);
      }
      if (miniport != nullptr) {
        miniport->Release();
      }
      return status;
    }
    // Removal and support queries need no work of their own and always succeed.
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}
