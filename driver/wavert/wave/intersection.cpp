// Data-range intersection: whatever the client's range allows, the device proposes stereo with 24
// valid bits in 32-bit containers at its current rate.
#include "wave/wave_miniport.h"

STDMETHODIMP_(NTSTATUS)
WaveMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                    ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength) {
  if (PinId >= filterCopy.PinCount || DataRange == nullptr || MatchingDataRange == nullptr ||
      ResultantFormatLength == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!IsEqualGUID(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
    return STATUS_NOT_IMPLEMENTED;  // the port's default intersection decides
  }
  if (OutputBufferLength == 0) {
    *ResultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    return STATUS_BUFFER_OVERFLOW;
  }
  if (OutputBufferLength < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) || ResultantFormat == nullptr) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  const ULONG rate = RefreshRate();
  auto* result = static_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(ResultantFormat);
  RtlCopyMemory(&result->DataFormat, MatchingDataRange, sizeof(KSDATAFORMAT));
  result->DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
  // The range's attribute flag does not carry over: no attribute list follows this format.
  result->DataFormat.Flags = 0;
  result->DataFormat.SampleSize = 8;
  WAVEFORMATEXTENSIBLE& wave = result->WaveFormatExt;
  wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wave.Format.nChannels = 2;
  wave.Format.nSamplesPerSec = rate;
  wave.Format.nAvgBytesPerSec = rate * 8;
  wave.Format.nBlockAlign = 8;
  wave.Format.wBitsPerSample = 32;
  wave.Format.cbSize = 22;
  wave.Samples.wValidBitsPerSample = 24;
  wave.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  *ResultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
  return STATUS_SUCCESS;
}
