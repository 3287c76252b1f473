// Numbers of the USB 2.0 framework and of the USB Audio Class 2.0 that the device answers to,
// plus this device's own identity (IDs, entity numbers, endpoints, vendor command bytes).
#pragma once

#include <array>
#include <cstdint>

namespace ruvo::device {

// --- USB 2.0 framework ---------------------------------------------------------------------
namespace usb {
constexpr uint8_t kDirIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeClass = 0x20;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientDevice = 0x00;
constexpr uint8_t kRecipientInterface = 0x01;
constexpr uint8_t kRecipientEndpoint = 0x02;
// A class request to an interface, each way (the audio class's requests to its entities).
constexpr uint8_t kClassInterfaceOut = kTypeClass | kRecipientInterface;          // 0x21
constexpr uint8_t kClassInterfaceIn = kDirIn | kTypeClass | kRecipientInterface;  // 0xA1

constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetFeature = 0x03;
constexpr uint8_t kSetAddress = 0x05;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kSetConfiguration = 0x09;
constexpr uint8_t kGetInterface = 0x0A;
constexpr uint8_t kSetInterface = 0x0B;

constexpr uint16_t kFeatureEndpointHalt = 0;

constexpr uint8_t kDescDevice = 0x01;
constexpr uint8_t kDescConfiguration = 0x02;
constexpr uint8_t kDescString = 0x03;
constexpr uint8_t kDescInterface = 0x04;
constexpr uint8_t kDescEndpoint = 0x05;
constexpr uint8_t kDescInterfaceAssociation = 0x0B;

constexpr uint8_t kIsoAsyncData = 0x05;  // isochronous, asynchronous, data
constexpr uint8_t kIsoFeedback = 0x11;   // isochronous, no synchronisation, explicit feedback
}  // namespace usb

// --- USB Audio Class 2.0 --------------------------------------------------------------------
namespace uac2 {
constexpr uint8_t kClassAudio = 0x01;
constexpr uint8_t kSubclassControl = 0x01;
constexpr uint8_t kSubclassStreaming = 0x02;
constexpr uint8_t kProtocolV2 = 0x20;

constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;

constexpr uint8_t kAcHeader = 0x01;
constexpr uint8_t kAcInputTerminal = 0x02;
constexpr uint8_t kAcOutputTerminal = 0x03;
constexpr uint8_t kAcFeatureUnit = 0x06;
constexpr uint8_t kAcClockSource = 0x0A;
constexpr uint8_t kAsGeneral = 0x01;
constexpr uint8_t kAsFormatType = 0x02;
constexpr uint8_t kEpGeneral = 0x01;
constexpr uint8_t kFormatTypeI = 0x01;
constexpr uint32_t kFormatPcm = 0x00000001;
constexpr uint8_t kCategoryIoBox = 0x08;

constexpr uint16_t kTerminalUsbStreaming = 0x0101;
constexpr uint16_t kTerminalLineConnector = 0x0603;

constexpr uint8_t kRequestCur = 0x01;
constexpr uint8_t kRequestRange = 0x02;

constexpr uint8_t kCsSamFreq = 0x01;     // clock source: sampling frequency
constexpr uint8_t kCsClockValid = 0x02;  // clock source: clock validity
constexpr uint8_t kFuMute = 0x01;
constexpr uint8_t kFuVolume = 0x02;

constexpr int16_t kVolumeSilence = static_cast<int16_t>(0x8000);  // CUR only: -infinity
}  // namespace uac2

// --- This device ----------------------------------------------------------------------------
constexpr uint16_t kVendorId = 0x1209;
constexpr uint16_t kProductId = 0x4B52;
constexpr uint16_t kDeviceRelease = 0x0100;

constexpr uint8_t kClockSourceId = 1;
constexpr uint8_t kPlaybackInputTerminalId = 2;  // USB streaming, fed by interface 1
constexpr uint8_t kPlaybackFeatureUnitId = 3;
constexpr uint8_t kPlaybackOutputTerminalId = 4;  // line outputs
constexpr uint8_t kCaptureInputTerminalId = 5;    // line inputs and the internal capture mix
constexpr uint8_t kCaptureFeatureUnitId = 6;
constexpr uint8_t kCaptureOutputTerminalId = 7;  // USB streaming, read through interface 2

constexpr uint8_t kControlInterface = 0;
constexpr uint8_t kPlaybackInterface = 1;
constexpr uint8_t kCaptureInterface = 2;
constexpr uint8_t kInterfaceCount = 3;

// wValue and wIndex of a class request to one of the entities above: control selector and
// channel; the entity, on the control interface.
constexpr uint16_t ControlValue(uint8_t selector, uint8_t channel = 0) {
  return static_cast<uint16_t>(selector << 8 | channel);
}
constexpr uint16_t EntityIndex(uint8_t entity) { return static_cast<uint16_t>(entity << 8 | kControlInterface); }

constexpr uint8_t kPlaybackEndpoint = 0x01;  // isochronous OUT, asynchronous
constexpr uint8_t kFeedbackEndpoint = 0x81;  // isochronous IN, explicit feedback for 0x01
constexpr uint8_t kCaptureEndpoint = 0x82;   // isochronous IN, asynchronous

constexpr uint16_t kDataMaxPacket = 1024;
constexpr uint16_t kFeedbackMaxPacket = 4;
constexpr uint8_t kFeedbackInterval = 4;  // 2^(4-1) = 8 microframes = 1 ms

constexpr uint32_t kChannels = 6;
constexpr uint32_t kSubslotBytes = 3;
constexpr uint32_t kFrameBytes = kChannels * kSubslotBytes;  // 18
constexpr uint32_t kMicroframesPerSecond = 8000;
constexpr uint64_t kMicroframeNs = 125'000;

constexpr std::array<uint32_t, 6> kSupportedRates = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr uint32_t kPowerOnRate = 48000;

// Feature unit volume range in 1/256 dB (the CUR value 0x8000 additionally means silence).
constexpr int16_t kVolumeMin = static_cast<int16_t>(-127 * 256);  // -127 dB
constexpr int16_t kVolumeMax = 0;
constexpr int16_t kVolumeResolution = 1;

// The vendor command control: control selector 0x20 (channel 0) of feature unit 3.
constexpr uint8_t kCsVendorCommand = 0x20;
constexpr uint8_t kCommandGuard1 = 0x52;
constexpr uint8_t kCommandGuard2 = 0xA7;

constexpr uint8_t kCmdReset = 0x01;
constexpr uint8_t kCmdMonitorOutputOn = 0x04;
constexpr uint8_t kCmdMonitorOutputOff = 0x05;
constexpr uint8_t kCmdMonitorRecordOff = 0x06;
constexpr uint8_t kCmdMonitorRecordOn = 0x07;
constexpr uint8_t kCmdLoopbackHardware = 0x08;
constexpr uint8_t kCmdLoopbackVirtual = 0x09;
constexpr uint8_t kMaxMonitorAttenuationDb = 110;

constexpr uint8_t kStringLanguages = 0;
constexpr uint8_t kStringManufacturer = 1;
constexpr uint8_t kStringProduct = 2;
constexpr uint8_t kStringSerial = 3;
constexpr const char* kManufacturerName = "QEN";
constexpr const char* kProductName = "Ruvo Kel";
constexpr const char* kSerialNumber = "RK-EMU-0001";

}  // namespace ruvo::device
