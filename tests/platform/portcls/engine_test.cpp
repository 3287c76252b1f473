// The engine finds the endpoint the way Windows' endpoint builder does, and negotiates formats
// with the driver through the port.
#include "render_device.h"

namespace {

using EndpointDiscovery = RenderDevice;

// The engine must pick render pin 0 of the WaveSpeaker filter, follow its bridge to topology pin
// 1, the speaker jack, and read one jack description. The friendly name joins the jack category's
// Name and the interface's FriendlyName, both written by RenderDevice::Install.
TEST_F(EndpointDiscovery, FindsTheRenderEndpointWithItsJack) {
  const audioengine::Endpoint endpoint = TheEndpoint();
  EXPECT_FALSE(endpoint.capture);
  EXPECT_EQ(endpoint.pin, 0u);
  EXPECT_NE(endpoint.waveFilter.find(u"\\WaveSpeaker"), std::u16string::npos);
  EXPECT_NE(endpoint.topologyFilter.find(u"\\TopologySpeaker"), std::u16string::npos);
  EXPECT_EQ(endpoint.jackPin, 1u);
  EXPECT_TRUE(IsEqualGUID(endpoint.jackCategory, KSNODETYPE_SPEAKER));
  EXPECT_EQ(endpoint.FriendlyName(), u"Test Speakers (Ruvo Test Audio)");
  ASSERT_EQ(endpoint.jacks.size(), 1u);
  EXPECT_EQ(endpoint.jacks[0].ConnectionType, eConnType3Point5mm);
  EXPECT_EQ(endpoint.jacks[0].Color, 0x0000FF00u);
}

// The device format comes from WaveMiniport::DataRangeIntersection, so it is
// WAVE_FORMAT_EXTENSIBLE with the stereo mask.
TEST_F(EndpointDiscovery, DeviceFormatIsTheMiniportsIntersection) {
  WAVEFORMATEXTENSIBLE format{};
  ASSERT_EQ(engine_->DeviceFormat(TheEndpoint(), &format), STATUS_SUCCESS);
  EXPECT_EQ(format.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(format.Format.nSamplesPerSec, kTestRate);
  EXPECT_EQ(format.Format.nChannels, kTestChannels);
  EXPECT_EQ(format.Format.wBitsPerSample, kTestBits);
  EXPECT_EQ(format.dwChannelMask, static_cast<DWORD>(KSAUDIO_SPEAKER_STEREO));
}

struct FormatCase {
  ULONG rate;
  WORD channels;
  WORD bits;
  NTSTATUS expected;
};

// Runs each FormatCase against a freshly set up device.
class Negotiation : public RenderDevice, public ::testing::WithParamInterface<FormatCase> {};

// The proposal through ProposeFormat and the pin creation through NewStream must give the same
// status, and a stream exists only on success.
TEST_P(Negotiation, ProposalAndPinCreationAgree) {
  const FormatCase c = GetParam();
  const audioengine::Endpoint endpoint = TheEndpoint();
  const WAVEFORMATEXTENSIBLE format = Format(c.rate, c.channels, c.bits);
  EXPECT_EQ(engine_->IsFormatSupported(endpoint, format), c.expected);
  std::unique_ptr<audioengine::Stream> stream;
  EXPECT_EQ(engine_->OpenStream(endpoint, {format, 3840, 0}, &stream), c.expected);
  EXPECT_EQ(stream != nullptr, NT_SUCCESS(c.expected));
}

// Only the first case is the device's format; each of the others changes exactly one of rate, bits
// or channels.
INSTANTIATE_TEST_SUITE_P(Formats, Negotiation,
                         ::testing::Values(FormatCase{48000, 2, 16, STATUS_SUCCESS},
                                           FormatCase{44100, 2, 16, STATUS_NO_MATCH},
                                           FormatCase{48000, 2, 8, STATUS_NO_MATCH},
                                           FormatCase{48000, 1, 16, STATUS_NO_MATCH}));

// The host pin allows one instance, so the second open fails until the first stream is destroyed.
TEST_F(EndpointDiscovery, OneStreamAtATimeOnTheHostPin) {
  const audioengine::Endpoint endpoint = TheEndpoint();
  std::unique_ptr<audioengine::Stream> first;
  std::unique_ptr<audioengine::Stream> second;
  ASSERT_EQ(engine_->OpenStream(endpoint, {Format(48000, 2, 16), 3840, 0}, &first), STATUS_SUCCESS);
  EXPECT_EQ(engine_->OpenStream(endpoint, {Format(48000, 2, 16), 3840, 0}, &second), STATUS_INSUFFICIENT_RESOURCES);
  first.reset();
  EXPECT_EQ(engine_->OpenStream(endpoint, {Format(48000, 2, 16), 3840, 0}, &second), STATUS_SUCCESS);
}

// The engine enables the format-change event; raising it through the driver export must reach the
// engine through FormatChangeEvent and GenerateEventList.
TEST_F(EndpointDiscovery, FormatChangeEventReachesTheEngine) {
  ASSERT_EQ(engine_->WatchFormatChange(TheEndpoint()), STATUS_SUCCESS);
  EXPECT_FALSE(engine_->FormatChanged());
  Hook<void (*)()>("RuvoTestWaveRtRaiseFormatChange")();
  EXPECT_TRUE(engine_->FormatChanged());
}

}  // namespace
