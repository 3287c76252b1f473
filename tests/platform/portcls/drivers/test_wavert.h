// The test WaveRT adapter driver, written as a port class driver for Windows is: one topology
// subdevice (a speaker jack) and one render wave subdevice wired to it, a stream whose position
// follows the machine clock, as a DMA engine would, and a device interrupt the test drives. What
// the tests share with it: its identifiers and the switches it exports.
#pragma once

#include "portcls.h"

// The jack pin's name, and the display name the tests register for it among the media categories.
DEFINE_GUID(GUID_RUVO_TEST_SPEAKER_NAME, 0x5C1F3A10, 0x2B6E, 0x4A51, 0x9D, 0x0E, 0x71, 0x3A, 0x55, 0x20, 0x9D, 0x01);
// Setup class of the test device.
DEFINE_GUID(GUID_RUVO_TEST_AUDIO_CLASS, 0x5C1F3A10, 0x2B6E, 0x4A51, 0x9D, 0x0E, 0x71, 0x3A, 0x55, 0x20, 0x9D, 0x02);

// The one format the device plays.
constexpr ULONG kTestRate = 48000;
constexpr WORD kTestChannels = 2;
constexpr WORD kTestBits = 16;
constexpr ULONG kTestFrameBytes = kTestChannels * kTestBits / 8;

// Ways the driver can break the rules, for the verifier to catch (RuvoTestWaveRtMisbehave).
enum RuvoTestMisbehaviour : ULONG {
  kBehave,
  kCompletePropertyTwice,        // the format proposal handler completes its request and returns it too
  kLeakStream,                   // NewStream keeps a reference on the stream it hands out
  kPositionOutsideBuffer,        // GetPosition reports the buffer's size
  kStallPosition,                // the position stops moving (a device that stops)
  kWriteIntoPortClassExtension,  // at once: keeps a pointer in the sixth slot of the port class's part
};

#define RUVO_TEST_EXPORT extern "C" __attribute__((visibility("default")))
