// Which formats the endpoints take: the device's formats at its current rate (stereo, 16-bit or
// 24 valid bits in 32), nothing the device cannot carry; the proposal and the pin creation agree.
// The device proposes 24-in-32 at its rate, follows a rate change, and one stream at a time is
// admitted per endpoint.
#include "control_client.h"
#include "wavert_machine.h"

namespace wavert_test {
namespace {

// Used only as Float32's SubFormat, so that case differs from the 32/32-bit PCM case in subtype
// alone.
DEFINE_GUID(kSubtypeFloat, 0x00000003, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);

// `expected` is the status both IsFormatSupported and OpenStream must return for `format` on
// `endpoint`.
struct FormatCase {
  const char* what;
  const char16_t* endpoint;
  WAVEFORMATEXTENSIBLE format;
  NTSTATUS expected;
};

// The format is taken by value, so each case changes exactly one field of an otherwise valid
// format.
WAVEFORMATEXTENSIBLE WithMask(WAVEFORMATEXTENSIBLE format, DWORD mask) {
  format.dwChannelMask = mask;
  return format;
}

WAVEFORMATEXTENSIBLE WithByteRate(WAVEFORMATEXTENSIBLE format, DWORD bytesPerSecond) {
  format.Format.nAvgBytesPerSec = bytesPerSecond;
  return format;
}

// Stereo at 48000 with a 32-bit container and 32 valid bits, with only the subtype replaced.
WAVEFORMATEXTENSIBLE Float32() {
  WAVEFORMATEXTENSIBLE format = Extensible(48000, 2, 32, 32, KSAUDIO_SPEAKER_STEREO);
  format.SubFormat = kSubtypeFloat;
  return format;
}

class Formats : public WaveRtMachine, public ::testing::WithParamInterface<FormatCase> {};

// The proposal and the pin creation must agree on every case. A stream object exists exactly when
// the expected status is a success.
TEST_P(Formats, ProposalAndPinCreationAgree) {
  const FormatCase& c = GetParam();
  const audioengine::Endpoint endpoint = Find(c.endpoint);
  EXPECT_EQ(engine_->IsFormatSupported(endpoint, c.format), c.expected);
  std::unique_ptr<audioengine::Stream> stream;
  EXPECT_EQ(engine_->OpenStream(endpoint, {c.format, 19200, 0}, &stream), c.expected);
  EXPECT_EQ(stream != nullptr, NT_SUCCESS(c.expected));
}

constexpr DWORD kStereo = KSAUDIO_SPEAKER_STEREO;

std::string CaseName(const ::testing::TestParamInfo<FormatCase>& param) { return param.param.what; }

// At the device rate of 48000, a render endpoint ignores the channel mask (RenderMaskNotCompared,
// mask 4), while a capture endpoint refuses the same mask (CaptureMask). The byte rate must match,
// so both 0 and 1 fail. 32 valid bits in a 32-bit container fail even though 24 valid bits in the
// same container pass.
INSTANTIATE_TEST_SUITE_P(
    AtTheDeviceRate, Formats,
    ::testing::Values(
        FormatCase{"Render16", u"WaveSpeaker1", Extensible(48000, 2, 16, 16, kStereo), STATUS_SUCCESS},
        FormatCase{"Render24In32", u"WaveSpeaker2", Extensible(48000, 2, 32, 24, kStereo), STATUS_SUCCESS},
        FormatCase{"RenderPlainPcm16", u"WaveSpeaker3", Pcm(48000, 2, 16), STATUS_SUCCESS},
        FormatCase{"RenderMaskNotCompared", u"WaveSpeaker1", Extensible(48000, 2, 16, 16, 4), STATUS_SUCCESS},
        FormatCase{"CapturePlainPcm16", u"WaveMic1", Pcm(48000, 2, 16), STATUS_SUCCESS},
        FormatCase{"Capture24In32", u"WaveMic3", Extensible(48000, 2, 32, 24, kStereo), STATUS_SUCCESS},
        FormatCase{"OtherRate", u"WaveSpeaker1", Extensible(44100, 2, 16, 16, kStereo), STATUS_NO_MATCH},
        FormatCase{"EightBits", u"WaveSpeaker1", Pcm(48000, 2, 8), STATUS_NO_MATCH},
        FormatCase{"Mono", u"WaveSpeaker1", Pcm(48000, 1, 16), STATUS_NO_MATCH},
        FormatCase{"SixChannels", u"WaveMic2", Pcm(48000, 6, 16), STATUS_NO_MATCH},
        FormatCase{"Packed24", u"WaveSpeaker2", Pcm(48000, 2, 24), STATUS_NO_MATCH},
        FormatCase{"ThirtyTwoValidBits", u"WaveSpeaker1", Extensible(48000, 2, 32, 32, kStereo), STATUS_NO_MATCH},
        FormatCase{"Float", u"WaveSpeaker1", Float32(), STATUS_NO_MATCH},
        FormatCase{"CaptureMask", u"WaveMic1", Extensible(48000, 2, 16, 16, 4), STATUS_NO_MATCH},
        FormatCase{"ByteRateZero", u"WaveMic1", WithByteRate(Pcm(48000, 2, 16), 0), STATUS_NO_MATCH},
        FormatCase{"ByteRateWrong", u"WaveSpeaker1",
                   WithByteRate(WithMask(Extensible(48000, 2, 16, 16, kStereo), kStereo), 1), STATUS_NO_MATCH}),
    CaseName);

using Proposals = WaveRtMachine;

// Block align 8 is two channels of four-byte containers. Each proposal is also opened, so a
// proposal that the pin creation refuses fails here.
TEST_F(Proposals, TheDeviceProposes24In32AtItsRateOnEveryEndpoint) {
  for (const auto& endpoint : engine_->Endpoints()) {
    WAVEFORMATEXTENSIBLE format{};
    ASSERT_EQ(engine_->DeviceFormat(endpoint, &format), STATUS_SUCCESS);
    EXPECT_EQ(format.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(format.Format.nChannels, 2);
    EXPECT_EQ(format.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(format.Format.wBitsPerSample, 32);
    EXPECT_EQ(format.Format.nBlockAlign, 8);
    EXPECT_EQ(format.Samples.wValidBitsPerSample, 24);
    EXPECT_EQ(format.dwChannelMask, kStereo);
    // What the device proposes, a client can open.
    std::unique_ptr<audioengine::Stream> stream;
    EXPECT_EQ(engine_->OpenStream(endpoint, {format, 19200, 0}, &stream), STATUS_SUCCESS);
  }
}

// The rate is changed through a control client, which is closed before the query. The endpoint
// then accepts 96000 and refuses 48000, the rate it accepted before the change.
TEST_F(Proposals, TheEndpointsFollowTheDevicesRate) {
  std::string error;
  auto client = ruvo::machine::ControlClient::Open(machine_->Kernel(), "panel", &error);
  ASSERT_NE(client, nullptr) << error;
  MixerSettings settings{};
  ASSERT_EQ(client->GetSettings(&settings), STATUS_SUCCESS);
  settings.rate = 96000;
  ASSERT_EQ(client->SetSettings(settings), STATUS_SUCCESS);
  client.reset();

  const audioengine::Endpoint endpoint = Find(u"WaveMic2");
  WAVEFORMATEXTENSIBLE format{};
  ASSERT_EQ(engine_->DeviceFormat(endpoint, &format), STATUS_SUCCESS);
  EXPECT_EQ(format.Format.nSamplesPerSec, 96000u);
  EXPECT_EQ(engine_->IsFormatSupported(endpoint, Pcm(96000, 2, 16)), STATUS_SUCCESS);
  EXPECT_EQ(engine_->IsFormatSupported(endpoint, Pcm(48000, 2, 16)), STATUS_NO_MATCH);
}

// A second stream on the same endpoint is refused with STATUS_INSUFFICIENT_RESOURCES, while
// another endpoint still opens. Releasing the first stream frees the endpoint for a new one.
TEST_F(Proposals, OneStreamAtATimePerEndpoint) {
  const audioengine::Endpoint endpoint = Find(u"WaveSpeaker3");
  std::unique_ptr<audioengine::Stream> first;
  std::unique_ptr<audioengine::Stream> second;
  ASSERT_EQ(engine_->OpenStream(endpoint, {Pcm(48000, 2, 16), 19200, 0}, &first), STATUS_SUCCESS);
  EXPECT_EQ(engine_->OpenStream(endpoint, {Pcm(48000, 2, 16), 19200, 0}, &second), STATUS_INSUFFICIENT_RESOURCES);
  std::unique_ptr<audioengine::Stream> other;
  EXPECT_EQ(engine_->OpenStream(Find(u"WaveMic3"), {Pcm(48000, 2, 16), 19200, 0}, &other), STATUS_SUCCESS);
  first.reset();
  EXPECT_EQ(engine_->OpenStream(endpoint, {Pcm(48000, 2, 16), 19200, 0}, &second), STATUS_SUCCESS);
}

}  // namespace
}  // namespace wavert_test
