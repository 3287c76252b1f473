// Packet mode, as a client of the pin asks for it: a render stream with notifications counts a
// packet per period the USB driver's callback moved, takes the next write packet only in order,
// refuses an end-of-stream packet and rewinds at STOP; a polled stream has no packets; a capture
// stream's read packet waits for a period.
#include "portcls.h"
#include "wavert_machine.h"

namespace wavert_test {
namespace {

// Builds a bare KSPROPERTY in the RT-audio set, so that each helper below sends just the property
// header as the instance and nothing after it.
KSPROPERTY RtProperty(ULONG id, ULONG flags) {
  KSPROPERTY property{};
  property.Set = KSPROPSETID_RtAudio;
  property.Id = id;
  property.Flags = flags;
  return property;
}

class Packets : public WaveRtMachine {
 protected:
  // Asks for the packet count with a GET on the stream's pin handle. The value is a single ULONG,
  // and the returned status tells whether the pin supports packets.
  NTSTATUS PacketCount(audioengine::Stream& stream, ULONG* count) {
    const KSPROPERTY property = RtProperty(KSPROPERTY_RTAUDIO_PACKETCOUNT, KSPROPERTY_TYPE_GET);
    return Property(stream.Pin(), &property, sizeof property, count, sizeof *count);
  }
  // Sends KSRTAUDIO_SETWRITEPACKET_INFO as the value: the packet number, the flags, and an
  // EosPacketLength of 0.
  NTSTATUS WritePacket(audioengine::Stream& stream, ULONG packet, ULONG flags = 0) {
    const KSPROPERTY property = RtProperty(KSPROPERTY_RTAUDIO_SETWRITEPACKET, KSPROPERTY_TYPE_SET);
    KSRTAUDIO_SETWRITEPACKET_INFO info{packet, flags, 0};
    return Property(stream.Pin(), &property, sizeof property, &info, sizeof info);
  }
  // The driver fills the caller's KSRTAUDIO_GETREADPACKET_INFO only when the GET succeeds.
  NTSTATUS ReadPacket(audioengine::Stream& stream, KSRTAUDIO_GETREADPACKET_INFO* info) {
    const KSPROPERTY property = RtProperty(KSPROPERTY_RTAUDIO_GETREADPACKET, KSPROPERTY_TYPE_GET);
    return Property(stream.Pin(), &property, sizeof property, info, sizeof *info);
  }
};

// 7680 bytes is 48 frames/ms × 4 bytes × 40 ms. Split into 4 notifications, that gives 1920-byte
// periods.
TEST_F(Packets, RenderPacketsFollowThePeriodsAndAreWrittenInOrder) {
  auto stream = Open(u"WaveSpeaker1", Pcm(48000, 2, 16), 7680, 4);  // 40 ms, 10 ms periods
  ASSERT_NE(stream, nullptr);
  // Seeded with 99 so that the check for 0 proves the driver wrote the count.
  ULONG count = 99;
  ASSERT_EQ(PacketCount(*stream, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 0u);
  // While stopped the count is 0, so only packet 0 is accepted. Packet 1 is one ahead and counts
  // as an overrun.
  EXPECT_EQ(WritePacket(*stream, 1), STATUS_DATA_OVERRUN) << "stopped: packet 0 comes next";
  EXPECT_EQ(WritePacket(*stream, 0), STATUS_SUCCESS);

  ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  Step(200ms, {stream.get()});
  ASSERT_EQ(PacketCount(*stream, &count), STATUS_SUCCESS);
  // 200 ms at 10 ms a period is 20 periods. The bounds 15 to 22 leave room on both sides of that.
  EXPECT_GE(count, 15u) << "about one a period of 10 ms";
  EXPECT_LE(count, 22u);
  // Once `count` packets have moved, packet `count` is already played (late) and `count + 2` skips
  // a packet (overrun). Only `count + 1` is taken, and not with the end-of-stream flag.
  EXPECT_EQ(WritePacket(*stream, count), STATUS_DATA_LATE_ERROR);
  EXPECT_EQ(WritePacket(*stream, count + 2), STATUS_DATA_OVERRUN);
  EXPECT_EQ(WritePacket(*stream, count + 1, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WritePacket(*stream, count + 1), STATUS_SUCCESS);

  ASSERT_EQ(stream->Stop(), STATUS_SUCCESS);
  ASSERT_EQ(PacketCount(*stream, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 0u) << "STOP rewinds";
  // Seeded with {1, 1} so that the zeros prove STOP reset both offsets.
  KSAUDIO_POSITION position{1, 1};
  ASSERT_EQ(stream->Position(&position), STATUS_SUCCESS);
  EXPECT_EQ(position.PlayOffset, 0u);
  EXPECT_EQ(position.WriteOffset, 0u);
}

TEST_F(Packets, APolledStreamHasNone) {
  // Zero notifications make the stream polled, and a polled stream answers neither packet
  // property.
  auto stream = Open(u"WaveSpeaker2", Pcm(48000, 2, 16), 19200, 0);
  ASSERT_NE(stream, nullptr);
  ULONG count = 0;
  EXPECT_EQ(PacketCount(*stream, &count), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(WritePacket(*stream, 0), STATUS_NOT_SUPPORTED);
}

TEST_F(Packets, ACaptureReadPacketWaitsForAPeriod) {
  auto stream = Open(u"WaveMic1", Pcm(48000, 2, 16), 7680, 4);
  ASSERT_NE(stream, nullptr);
  KSRTAUDIO_GETREADPACKET_INFO info{};
  // Refused before Run, then refused differently right after Run, because no Step has let a period
  // pass.
  EXPECT_EQ(ReadPacket(*stream, &info), STATUS_INVALID_DEVICE_STATE) << "stopped";
  ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  EXPECT_EQ(ReadPacket(*stream, &info), STATUS_DEVICE_NOT_READY) << "no period yet";
  EXPECT_EQ(WritePacket(*stream, 0, 0), STATUS_DATA_LATE_ERROR) << "write packets count periods on capture too";
}

}  // namespace
}  // namespace wavert_test
