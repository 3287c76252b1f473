// The verifier stops a miniport that breaks the port class's rules, with a message that names the
// rule.
#include "render_device.h"

namespace {

class PortClassVerifierDeathTest : public RenderDevice {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RenderDevice::SetUp();
  }

  std::unique_ptr<audioengine::Stream> Open() {
    std::unique_ptr<audioengine::Stream> stream;
    engine_->OpenStream(TheEndpoint(), {Format(kTestRate, kTestChannels, kTestBits), 3840, 0}, &stream);
    return stream;
  }
};

TEST_F(PortClassVerifierDeathTest, PropertyRequestCompletedTwice) {
  Misbehave(kCompletePropertyTwice);
  EXPECT_DEATH(engine_->IsFormatSupported(TheEndpoint(), Format(kTestRate, kTestChannels, kTestBits)),
               "RUVO VERIFIER: property request completed twice: request 0x");
}

TEST_F(PortClassVerifierDeathTest, StreamLeftReferencedWhenItsPinCloses) {
  Misbehave(kLeakStream);
  EXPECT_DEATH(
      {
        auto stream = Open();
        stream->Close();
      },
      "RUVO VERIFIER: miniport stream still referenced after its pin closed: stream 0x.* of 'WaveSpeaker' pin 0: 1 "
      "reference\\(s\\) left");
}

TEST_F(PortClassVerifierDeathTest, PositionOutsideTheCyclicBuffer) {
  auto stream = Open();
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  Misbehave(kPositionOutsideBuffer);
  KSAUDIO_POSITION position{};
  EXPECT_DEATH(stream->Position(&position),
               "RUVO VERIFIER: WaveRT position outside the cyclic buffer: stream 0x.* of 'WaveSpeaker' pin 0: "
               "PlayOffset 3840 WriteOffset 3840 in a buffer of 3840 bytes");
}

TEST_F(PortClassVerifierDeathTest, AdapterWritingIntoThePortClassPartOfTheExtension) {
  EXPECT_DEATH(
      {
        Misbehave(kWriteIntoPortClassExtension);
        engine_->Endpoints();
      },
      "RUVO VERIFIER: adapter driver wrote into the port class's part of the device extension: device "
      "object 0x.* pointer slot 5 of 64");
}

}  // namespace
