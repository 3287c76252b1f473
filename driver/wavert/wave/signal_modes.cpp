// Signal-processing modes: the modes a pin offers, and the mode a stream's data format asks for in
// the attribute list behind it.
#include "wave/wave_miniport.h"

// A null mode array is a count query. With an array, a count smaller than the pin's modes gives
// STATUS_BUFFER_TOO_SMALL and copies nothing. Past the argument checks, *NumSignalProcessingModes
// is always set to the pin's mode count, and a pin with no modes gives STATUS_NOT_SUPPORTED.
STDMETHODIMP_(NTSTATUS)
WaveMiniport::GetModes(ULONG Pin, GUID* SignalProcessingModes, ULONG* NumSignalProcessingModes) {
  RefreshRate();
  if (Pin >= filterCopy.PinCount || NumSignalProcessingModes == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  RefreshRate();
  const PinFormatEntry* entry = PinEntry(Pin);
  const ULONG count = entry != nullptr ? entry->modeCount : 0;
  NTSTATUS status = count == 0 ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
  if (NT_SUCCESS(status) && SignalProcessingModes != nullptr) {
    if (*NumSignalProcessingModes < count) {
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      for (ULONG k = 0; k < count; ++k) {
        SignalProcessingModes[k] = *entry->modes[k].mode;
      }
    }
  }
  *NumSignalProcessingModes = count;
  return status;
}

// Rounds up to a multiple of 8: 100 becomes 104, and 104 stays 104.
static ULONG Align8(ULONG value) { return (value + 7) & ~7u; }

NTSTATUS QenModeOfFormat(const KSDATAFORMAT* format, GUID* mode) {
  *mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  // Without the attributes flag, the stream is given the default mode.
  if ((format->Flags & KSDATAFORMAT_ATTRIBUTES) == 0) {
    return STATUS_SUCCESS;
  }
  // The attribute list starts at the format's size rounded up to 8 bytes.
  const auto* list =
      reinterpret_cast<const KSMULTIPLE_ITEM*>(reinterpret_cast<const UCHAR*>(format) + Align8(format->FormatSize));
  if (list->Size < sizeof(KSMULTIPLE_ITEM)) {
    return STATUS_INVALID_PARAMETER;
  }
  const auto* at = reinterpret_cast<const UCHAR*>(list + 1);
  ULONG left = list->Size - sizeof(KSMULTIPLE_ITEM);
  for (ULONG k = 0; k < list->Count; ++k) {
    if (left < sizeof(KSATTRIBUTE)) {
      return STATUS_INVALID_PARAMETER;
    }
    const auto* attribute = reinterpret_cast<const KSATTRIBUTE*>(at);
    if (!IsEqualGUID(attribute->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)) {
      return STATUS_NOT_SUPPORTED;
    }
    if (left < sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) ||
        attribute->Size != sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE)) {
      return STATUS_INVALID_PARAMETER;
    }
    *mode = reinterpret_cast<const KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE*>(at)->SignalProcessingMode;
    const ULONG step = Align8(attribute->Size);
    at += step;
    // With a list Size of 48 (the 8-byte header and one 40-byte mode attribute), left goes from 40
    // to 0. A Count of 2 would then fail the size check on the second pass.
    left = step < left ? left - step : 0;
  }
  return STATUS_SUCCESS;
}
