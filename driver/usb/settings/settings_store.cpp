// The settings record in the device's driver registry key.
#include <ntstrsafe.h>

#include "settings/settings.h"

#define QEN_SETTINGS_QUERY_BYTES 952u

static NTSTATUS OpenDriverKey(StreamEngine* engine, HANDLE* key) {
  return IoOpenDeviceRegistryKey(engine->usbTarget, PLUGPLAY_REGKEY_DRIVER, 0x1F0000, key);
}

static VOID SettingsValueName(WCHAR (&name)[32], UNICODE_STRING* text) {
  RtlZeroMemory(name, sizeof(name));
  RtlStringCchPrintfW(name, 32, RUVO_WSTR("%ls%d%d%d"), RUVO_WSTR("MixerRUVOKELM"), 2, 1, 3);
  RtlInitUnicodeString(text, name);
}

static NTSTATUS ReadStored(StreamEngine* engine, MixerSettings* record) {
  HANDLE key = nullptr;
  NTSTATUS status = OpenDriverKey(engine, &key);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  WCHAR name[32];
  UNICODE_STRING text;
  SettingsValueName(name, &text);
  auto* info = static_cast<KEY_VALUE_FULL_INFORMATION*>(
      ExAllocatePoolWithTag(PagedPool, QEN_SETTINGS_QUERY_BYTES, QEN_TAG_SETTINGS));
  if (info == nullptr) {
    ZwClose(key);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG resultLength = 0;
  status = ZwQueryValueKey(key, &text, KeyValueFullInformation, info, QEN_SETTINGS_QUERY_BYTES, &resultLength);
  if (NT_SUCCESS(status)) {
    if (info->DataLength <= sizeof(MixerSettings) && info->DataOffset + info->DataLength <= QEN_SETTINGS_QUERY_BYTES) {
      // A shorter value leaves the defaults behind it.
      RtlCopyMemory(record, reinterpret_cast<UCHAR*>(info) + info->DataOffset, info->DataLength);
    } else {
      status = STATUS_BUFFER_TOO_SMALL;
    }
  }
  ExFreePoolWithTag(info, QEN_TAG_SETTINGS);
  ZwClose(key);
  return status;
}

VOID loadSettings(StreamEngine* engine, MixerSettings* record) {
  PAGED_CODE();
  MixerSettingsSetDefaults(record);
  const NTSTATUS status = ReadStored(engine, record);
  if (!NT_SUCCESS(status)) {
    QenPrint("LoadRegistry %X\n", static_cast<ULONG>(status));
  }
}

VOID saveSettings(StreamEngine* engine) {
  PAGED_CODE();
  // Until a record was applied the engine's copy is all zero; storing it would wipe the record a
  // start that failed early never got to load.
  if (!engine->settingsApplied) {
    return;
  }
  HANDLE key = nullptr;
  NTSTATUS status = OpenDriverKey(engine, &key);
  if (NT_SUCCESS(status)) {
    WCHAR name[32];
    UNICODE_STRING text;
    SettingsValueName(name, &text);
    status = ZwSetValueKey(key, &text, 0, REG_BINARY, &engine->settings, sizeof(MixerSettings));
    ZwClose(key);
  }
  if (!NT_SUCCESS(status)) {
    QenPrint("SaveRegistry %X\n", static_cast<ULONG>(status));
  }
}
