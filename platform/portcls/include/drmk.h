// Digital rights of audio content: the rights a content id carries, and the stream interface
// through which the port hands a stream the id of what it plays.
#pragma once

#include "portcls_com.h"

typedef struct tagDRMRIGHTS {
  BOOL CopyProtect;
  ULONG Reserved;
  BOOL DigitalOutputDisable;
} DRMRIGHTS, *PDRMRIGHTS;
typedef const DRMRIGHTS* PCDRMRIGHTS;

#define DEFINE_DRMRIGHTS_DEFAULT(name) const DRMRIGHTS name = {FALSE, 0, FALSE}

typedef struct tagDRMFORWARD {
  DWORD Flags;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PVOID Context;
} DRMFORWARD, *PDRMFORWARD;
typedef const DRMFORWARD* PCDRMFORWARD;

DEFINE_GUID(IID_IDrmAudioStream, 0x1915C967, 0x3299, 0x48CB, 0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E);

DECLARE_INTERFACE_(IDrmAudioStream, IUnknown) {
  RUVO_COM_INTERFACE(IDrmAudioStream)
  STDMETHOD_(NTSTATUS, SetContentId)(THIS_ ULONG contentId, PCDRMRIGHTS drmRights) PURE;
};
typedef IDrmAudioStream* PDRMAUDIOSTREAM;
