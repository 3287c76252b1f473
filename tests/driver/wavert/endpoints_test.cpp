// What Windows finds of the driver: six endpoints, each a wave filter wired to its topology
// filter's jack, named by the jack and the installation.
#include "wavert_machine.h"

namespace wavert_test {
namespace {

using Endpoints = WaveRtMachine;

// One expected endpoint: `hostPin` is compared with the endpoint's pin, and `jackPin` and
// `jackCategory` are compared with the jack on its topology filter.
struct EndpointCase {
  const char16_t* wave;
  const char16_t* topology;
  bool capture;
  ULONG hostPin;
  ULONG jackPin;
  GUID jackCategory;
  const char16_t* friendlyName;
};

TEST_F(Endpoints, SixEndpointsWithTheirJacksAndNames) {
  const EndpointCase cases[] = {
      {u"WaveSpeaker1", u"TopologySpeaker1", false, 0, 1, KSNODETYPE_SPEAKER, u"Speakers 1/2 (Ruvo Kel)"},
      {u"WaveSpeaker2", u"TopologySpeaker2", false, 0, 1, KSNODETYPE_LINE_CONNECTOR, u"Line 3/4 (Ruvo Kel)"},
      {u"WaveSpeaker3", u"TopologySpeaker3", false, 0, 1, KSNODETYPE_LINE_CONNECTOR, u"Line 5/6 (Ruvo Kel)"},
      {u"WaveMic1", u"TopologyMic1", true, 1, 0, KSNODETYPE_LINE_CONNECTOR, u"Line In 1/2 (Ruvo Kel)"},
      {u"WaveMic2", u"TopologyMic2", true, 1, 0, KSNODETYPE_LINE_CONNECTOR, u"Line 3/4 (Ruvo Kel)"},
      {u"WaveMic3", u"TopologyMic3", true, 1, 0, KSNODETYPE_LINE_CONNECTOR, u"Line 5/6 (Ruvo Kel)"},
  };
  // The count is checked separately because each row is looked up by name with Find, which does
  // not depend on the order of Endpoints().
  EXPECT_EQ(engine_->Endpoints().size(), std::size(cases));
  for (const EndpointCase& c : cases) {
    // Each char16_t is narrowed one by one into the trace label, which is readable only because
    // these names are ASCII.
    SCOPED_TRACE(std::string(c.wave, c.wave + std::char_traits<char16_t>::length(c.wave)));
    const audioengine::Endpoint endpoint = Find(c.wave);
    EXPECT_EQ(endpoint.capture, c.capture);
    EXPECT_EQ(endpoint.pin, c.hostPin);
    // Only the suffix is compared: topologyFilter holds a full path that ends in the filter's
    // name.
    EXPECT_TRUE(endpoint.topologyFilter.ends_with(std::u16string(u"\\") + c.topology));
    EXPECT_EQ(endpoint.jackPin, c.jackPin);
    EXPECT_TRUE(IsEqualGUID(endpoint.jackCategory, c.jackCategory));
    EXPECT_EQ(endpoint.FriendlyName(), c.friendlyName);
  }
}

}  // namespace
}  // namespace wavert_test
