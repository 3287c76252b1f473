// A small USB function driver written as WDM code, used by the bus tests and the benchmark: it
// attaches to a PDO of the bus, reads the descriptors, selects the configuration and the
// streaming alternates, classifies the pipes by direction and packet size, and sends URBs:
// synchronous control requests and isochronous requests with completion routines. Its streaming
// loop keeps feedback, capture and playback requests in flight and sizes the playback packets
// from the device's feedback, the way the product's driver does.
#pragma once

#include <cstdint>
#include <vector>

#include "usbdlib.h"
#include "wdm.h"

namespace usbfn {

struct IsoTransfer;
typedef VOID ISO_DONE(IsoTransfer* transfer);

// One isochronous request: its IRP, URB and buffer, and what its completion reported.
struct IsoTransfer {
  PIRP irp;
  PURB urb;
  PUCHAR buffer;
  ULONG bufferBytes;
  ULONG packets;
  USBD_PIPE_HANDLE pipe;
  // Filled by the completion routine.
  LONG completions;
  NTSTATUS irpStatus;
  USBD_STATUS urbStatus;
  KIRQL completionIrql;
  LONGLONG completionTime100ns;
  ISO_DONE* onDone;  // called from the completion routine, may resubmit
  PVOID context;
};

struct FunctionDevice {
  PDEVICE_OBJECT fdo;
  PDEVICE_OBJECT lower;  // the PDO's stack below us: every URB goes there
  USB_DEVICE_DESCRIPTOR deviceDescriptor;
  PUSB_CONFIGURATION_DESCRIPTOR config;
  USBD_CONFIGURATION_HANDLE configHandle;
  USBD_PIPE_INFORMATION feedbackPipe;  // isochronous IN, max packet 4 (the device's feedback)
  USBD_PIPE_INFORMATION capturePipe;   // isochronous IN, larger packets
  USBD_PIPE_INFORMATION playbackPipe;  // isochronous OUT
  BOOLEAN removed;
};

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
FunctionDevice* DeviceOf(PDEVICE_OBJECT fdo);

// Synchronous URB (PASSIVE_LEVEL): the IRP's status; the URB carries its USBD status.
NTSTATUS SubmitUrbSync(FunctionDevice* dev, PURB urb);
// Descriptors, configuration (alternate 0 everywhere), then alternate 1 of interfaces 2 and 1,
// and the pipe classification.
NTSTATUS Configure(FunctionDevice* dev);
NTSTATUS SelectAlternate(FunctionDevice* dev, UCHAR interfaceNumber, UCHAR alternate);
NTSTATUS Deconfigure(FunctionDevice* dev);
// A class request to an interface (or endpoint when `endpoint` is set).
NTSTATUS ClassRequest(FunctionDevice* dev, BOOLEAN in, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                      ULONG length, USBD_STATUS* usbdStatus);
NTSTATUS SetSampleRate(FunctionDevice* dev, ULONG rate, USBD_STATUS* usbdStatus);

// Isochronous requests: allocate, (re)build with packets of the given sizes, submit.
IsoTransfer* AllocateIso(FunctionDevice* dev, ULONG packets, ULONG bufferBytes);
VOID FreeIso(IsoTransfer* transfer);
VOID BuildIso(IsoTransfer* transfer, USBD_PIPE_INFORMATION* pipe, BOOLEAN in, const ULONG* packetBytes,
              ULONG startFrame, BOOLEAN asap);
NTSTATUS SubmitIso(FunctionDevice* dev, IsoTransfer* transfer);

// The streaming loop: feedback, capture and playback requests resubmitted from their completion
// routines until Stop; playback packet sizes follow the feedback.
struct Streamer;
Streamer* StartStreaming(FunctionDevice* dev, ULONG rate, ULONG packetsPerRequest, ULONG requestsInFlight);
// Stops resubmitting and cancels what is in flight; the bus completes the cancelled requests.
VOID StopStreaming(Streamer* streamer);
VOID FreeStreamer(Streamer* streamer);
ULONG StreamerScheduleHz(Streamer* streamer);
LONG StreamerInFlight(Streamer* streamer);
ULONGLONG StreamerFramesSent(Streamer* streamer);

}  // namespace usbfn
