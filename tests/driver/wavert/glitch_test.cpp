// The audio engine's glitch check on the real stack: the WaveRT driver moves its positions in
// whole quanta (10 ms polled, a notification period notified) and its render queue runs ahead of
// the device, and the engine judges positions against that step, so healthy streams of every kind
// report no glitch. (That a stall is still reported is shown in tests/platform/portcls.)
#include <sstream>

#include "wavert_machine.h"

namespace wavert_test {
namespace {

struct GlitchCase {
  const char* name;
  const char16_t* endpoint;
  WORD bits;
  ULONG notifications;
  ULONG bufferMs;
};

class Healthy : public WaveRtMachine, public ::testing::WithParamInterface<GlitchCase> {};

TEST_P(Healthy, StreamReportsNoGlitch) {
  const GlitchCase c = GetParam();
  const WAVEFORMATEXTENSIBLE format = c.bits == 16 ? Extensible(48000, 2, 16, 16, KSAUDIO_SPEAKER_STEREO)
                                                   : Extensible(48000, 2, 32, 24, KSAUDIO_SPEAKER_STEREO);
  auto stream = Open(c.endpoint, format, 48 * c.bufferMs * format.Format.nBlockAlign, c.notifications);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  Step(2000ms, {stream.get()});
  EXPECT_GE(stream->BytesMoved(), 19u * 48 * 100 * format.Format.nBlockAlign / 10) << "the stream moved";
  const auto glitches = stream->Glitches();
  std::ostringstream first;
  for (size_t k = 0; k < glitches.size() && k < 5; ++k) {
    first << (glitches[k].kind == audioengine::Glitch::Kind::Stall ? "stall" : "jump") << " at "
          << glitches[k].at.count() / 1000000 << " ms: " << glitches[k].movedBytes << " bytes moved of "
          << glitches[k].expectedBytes << "\n";
  }
  EXPECT_TRUE(glitches.empty()) << glitches.size() << " glitches, the first:\n" << first.str();
}

INSTANTIATE_TEST_SUITE_P(Glitches, Healthy,
                         ::testing::Values(GlitchCase{"Speaker2Polled16", u"WaveSpeaker2", 16, 0, 100},
                                           GlitchCase{"Speaker2Polled24In32", u"WaveSpeaker2", 32, 0, 100},
                                           GlitchCase{"Mic1Polled16", u"WaveMic1", 16, 0, 100},
                                           GlitchCase{"Speaker3Notified24In32", u"WaveSpeaker3", 32, 4, 40},
                                           GlitchCase{"Mic2Notified16", u"WaveMic2", 16, 4, 40}),
                         [](const ::testing::TestParamInfo<GlitchCase>& param) { return param.param.name; });

}  // namespace
}  // namespace wavert_test
