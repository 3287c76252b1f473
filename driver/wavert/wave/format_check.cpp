// Which formats a stream may use: the device's current rate, and an entry of the pin's format
// table that the requested format matches. Every field is the client's and is checked before it
// is used: the format must hold what it claims to hold, and carry exactly a table entry's sample
// container, frame size and byte rate, which the copy routines and position arithmetic rely on.
#include "wave/wave_miniport.h"

ULONG WaveMiniport::RefreshRate() {
  if (!QenLinkPresent(&link)) {
    return CurrentRate();  // no link: the rate stays as it was (48000 Hz from creation)
  }
  const ULONG rate = QenLinkCurrentRate(&link);
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  currentRate = rate;
  KeReleaseSpinLock(&lock, irql);
  return rate;
}

ULONG WaveMiniport::CurrentRate() {
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  const ULONG rate = currentRate;
  KeReleaseSpinLock(&lock, irql);
  return rate;
}

const PinFormatEntry* WaveMiniport::PinEntry(ULONG pin) {
  if (pin >= filterCopy.PinCount || pin >= pinFormatCount) {
    return nullptr;
  }
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  const PinFormatEntry* entry = &pinFormats[pin];
  KeReleaseSpinLock(&lock, irql);
  return entry;
}

// The WAVEFORMATEX of a KSDATAFORMAT with the WAVEFORMATEX specifier, when `bytes` hold it and,
// for WAVEFORMATEXTENSIBLE, its extension.
static const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* format, ULONG bytes) {
  if (bytes < sizeof(KSDATAFORMAT_WAVEFORMATEX) || format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX) ||
      format->FormatSize > bytes) {
    return nullptr;
  }
  const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(format + 1);
  const ULONG claimed = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) + wave->cbSize;
  if (claimed > format->FormatSize) {
    return nullptr;
  }
  if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
    return nullptr;
  }
  return wave;
}

// The first 16 bits of a SubFormat GUID are the format tag it stands for.
static WORD TagOf(const GUID& subFormat) { return static_cast<WORD>(subFormat.Data1 & 0xFFFF); }

static BOOLEAN MatchesEntry(const KSDATAFORMAT* format, const WAVEFORMATEX* wave,
                            const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* entry, ULONG maxChannels, BOOLEAN capture) {
  const WAVEFORMATEXTENSIBLE& table = entry->WaveFormatExt;
  if (!IsEqualGUID(format->MajorFormat, entry->DataFormat.MajorFormat) ||
      !IsEqualGUID(format->SubFormat, entry->DataFormat.SubFormat) ||
      !IsEqualGUID(format->Specifier, entry->DataFormat.Specifier)) {
    return FALSE;
  }
  const BOOLEAN extensible = wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  if (!extensible && wave->wFormatTag != TagOf(table.SubFormat)) {
    return FALSE;
  }
  if (wave->nChannels < 2 || wave->nChannels > maxChannels || wave->nSamplesPerSec != table.Format.nSamplesPerSec) {
    return FALSE;
  }
  // The stream copies 16-bit samples or 32-bit containers of whole frames at the rate it states.
  if (wave->wBitsPerSample != table.Format.wBitsPerSample || wave->nBlockAlign != table.Format.nBlockAlign ||
      wave->nAvgBytesPerSec != wave->nSamplesPerSec * wave->nBlockAlign) {
    return FALSE;
  }
  if (!extensible) {
    return TRUE;
  }
  const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wave);
  if (wave->cbSize < 22 || ext->Samples.wValidBitsPerSample != table.Samples.wValidBitsPerSample ||
      !IsEqualGUID(ext->SubFormat, table.SubFormat)) {
    return FALSE;
  }
  return !capture || ext->dwChannelMask == table.dwChannelMask;
}

NTSTATUS WaveMiniport::IsFormatSupported(ULONG pin, const KSDATAFORMAT* format, ULONG formatBytes) {
  if (pin >= filterCopy.PinCount) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG rate = RefreshRate();
  const PinFormatEntry* entry = PinEntry(pin);
  const WAVEFORMATEX* wave = WaveFormatOf(format, formatBytes);
  if (entry == nullptr || wave == nullptr || wave->nSamplesPerSec != rate) {
    return STATUS_NO_MATCH;
  }
  const BOOLEAN capture = deviceKind == QEN_DEVICE_CAPTURE;
  for (ULONG k = 0; k < entry->formatCount; ++k) {
    if (MatchesEntry(format, wave, &entry->formats[k], maxChannels, capture)) {
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NO_MATCH;
}
