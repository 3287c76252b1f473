// Property requests as a hostile client can send them to the wave filters: pin and node ids out of
// range, instances and values too short, verbs the property does not have. Each is refused with
// the status the contract gives, and a well-formed basic-support request is answered.
#include "wavert_machine.h"

namespace wavert_test {
namespace {

// A KSP_PIN request cut to `inputBytes`.
struct PinRequest {
  // The whole KSP_PIN. The driver sees only as much of it as `inputBytes` allows.
  KSP_PIN pin;
  // When this is kHeaderOnly, the PinId is cut off and the request names no pin at all.
  ULONG inputBytes;
};

// Zero-initialises the request, so any field not set here goes out as 0. By default the whole
// KSP_PIN is sent.
PinRequest PinProperty(const GUID& set, ULONG id, ULONG flags, ULONG pin, ULONG inputBytes = sizeof(KSP_PIN)) {
  PinRequest request{};
  request.pin.Property.Set = set;
  request.pin.Property.Id = id;
  request.pin.Property.Flags = flags;
  request.pin.PinId = pin;
  request.inputBytes = inputBytes;
  return request;
}

// A well-formed 48 kHz, stereo, 16-bit extensible PCM proposal. FormatSize covers the whole
// struct, so a complete value is kFormat bytes.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE Proposed() {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE value{};
  value.DataFormat.FormatSize = sizeof(value);
  value.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  value.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  value.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  value.WaveFormatExt = Extensible(48000, 2, 16, 16, KSAUDIO_SPEAKER_STEREO);
  return value;
}

// One request aimed at one wave filter. Each case's name says which field is wrong, or
// "ProposalOnTheHostPin" for the well-formed one.
struct HostileCase {
  const char* what;
  const char16_t* filter;
  PinRequest request;
  ULONG valueBytes;  // of a proposal, 0..104
  NTSTATUS expected;
};

class HostileProperties : public WaveRtMachine, public ::testing::WithParamInterface<HostileCase> {};

// `value` is passed only when valueBytes > 0. A zero length sends a null buffer, and that case
// expects STATUS_BUFFER_OVERFLOW.
TEST_P(HostileProperties, AreRefusedWithTheContractsStatus) {
  const HostileCase& c = GetParam();
  HANDLE filter = OpenFilter(c.filter);
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE value = Proposed();
  EXPECT_EQ(Property(filter, &c.request.pin, c.request.inputBytes, c.valueBytes > 0 ? &value : nullptr, c.valueBytes),
            c.expected);
}

// Short names that keep each table row on a few lines.
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kPropose = KSPROPERTY_PIN_PROPOSEDATAFORMAT;
constexpr ULONG kProposeWithMode = KSPROPERTY_PIN_PROPOSEDATAFORMAT2;
constexpr ULONG kFormat = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
// Used as an instance length, this sends only the KSPROPERTY header, with no pin or node id.
constexpr ULONG kHeaderOnly = sizeof(KSPROPERTY);

std::string CaseName(const ::testing::TestParamInfo<HostileCase>& param) { return param.param.what; }

// The expected statuses follow the code paths below. A pin id the filter lacks, or a request with
// no pin, gives STATUS_INVALID_PARAMETER. A pin that accepts no proposal or modes gives
// STATUS_NOT_SUPPORTED: that is pin 1 on render filters and pin 0 on capture filters. A valid pin
// with a short value gives STATUS_BUFFER_TOO_SMALL (50 bytes, or kFormat − 1). A verb the property
// lacks gives STATUS_INVALID_DEVICE_REQUEST, as with a proposal read by GET.
INSTANTIATE_TEST_SUITE_P(
    WaveFilters, HostileProperties,
    ::testing::Values(
        HostileCase{"ProposalOnTheHostPin", u"WaveSpeaker1", PinProperty(KSPROPSETID_Pin, kPropose, kSet, 0), kFormat,
                    STATUS_SUCCESS},
        HostileCase{"PinBeyondTheFilter", u"WaveSpeaker1", PinProperty(KSPROPSETID_Pin, kPropose, kSet, 2), kFormat,
                    STATUS_INVALID_PARAMETER},
        HostileCase{"PinAllOnes", u"WaveMic2", PinProperty(KSPROPSETID_Pin, kPropose, kSet, 0xFFFFFFFF), kFormat,
                    STATUS_INVALID_PARAMETER},
        HostileCase{"BridgePin", u"WaveMic2", PinProperty(KSPROPSETID_Pin, kPropose, kSet, 0), kFormat,
                    STATUS_NOT_SUPPORTED},
        HostileCase{"NoPinInTheInstance", u"WaveSpeaker2", PinProperty(KSPROPSETID_Pin, kPropose, kSet, 0, kHeaderOnly),
                    kFormat, STATUS_INVALID_PARAMETER},
        HostileCase{"ValueOfNoBytes", u"WaveSpeaker2", PinProperty(KSPROPSETID_Pin, kPropose, kSet, 0), 0,
                    STATUS_BUFFER_OVERFLOW},
        HostileCase{"ValueShorterThanAFormat", u"WaveMic1", PinProperty(KSPROPSETID_Pin, kPropose, kSet, 1), 50,
                    STATUS_BUFFER_TOO_SMALL},
        HostileCase{"ValueOneByteShort", u"WaveMic1", PinProperty(KSPROPSETID_Pin, kPropose, kSet, 1), kFormat - 1,
                    STATUS_BUFFER_TOO_SMALL},
        HostileCase{"ProposalRead", u"WaveSpeaker3", PinProperty(KSPROPSETID_Pin, kPropose, kGet, 0), kFormat,
                    STATUS_INVALID_DEVICE_REQUEST},
        HostileCase{"ModeProposalWithoutDefaultFormats", u"WaveSpeaker3",
                    PinProperty(KSPROPSETID_Pin, kProposeWithMode, kGet, 0), kFormat, STATUS_NOT_SUPPORTED},
        HostileCase{"ModeProposalOnABridgePin", u"WaveSpeaker3",
                    PinProperty(KSPROPSETID_Pin, kProposeWithMode, kGet, 1), kFormat, STATUS_NOT_SUPPORTED},
        HostileCase{"ModeProposalPinBeyondTheFilter", u"WaveMic3",
                    PinProperty(KSPROPSETID_Pin, kProposeWithMode, kGet, 7), kFormat, STATUS_INVALID_PARAMETER},
        HostileCase{"ModeProposalWithoutPin", u"WaveMic3",
                    PinProperty(KSPROPSETID_Pin, kProposeWithMode, kGet, 1, kHeaderOnly), kFormat,
                    STATUS_INVALID_PARAMETER},
        HostileCase{"ComponentIdOfTheCaptureFilter", u"WaveMic1",
                    PinProperty(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, kGet, 0, kHeaderOnly), kFormat,
                    STATUS_INVALID_DEVICE_REQUEST},
        HostileCase{"ModesOfAPinBeyondTheFilter", u"WaveMic1",
                    PinProperty(KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, kGet, 2),
                    kFormat, STATUS_INVALID_PARAMETER},
        HostileCase{"ModesOfABridgePin", u"WaveSpeaker1",
                    PinProperty(KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, kGet, 1),
                    kFormat, STATUS_NOT_SUPPORTED}),
    CaseName);

// A node's property names a node of the filter; the capture filter has one (the ADC), the render
// filter none.
class NodeIds : public WaveRtMachine, public ::testing::WithParamInterface<std::pair<const char16_t*, ULONG>> {};

// A GET on the audio position addressed to a node by id. The TOPOLOGY flag makes the driver read
// NodeId, and every id in the table lies beyond the filter's nodes.
TEST_P(NodeIds, BeyondTheFilterAreRefused) {
  const auto [name, node] = GetParam();
  KSP_NODE property{};
  property.Property.Set = KSPROPSETID_Audio;
  property.Property.Id = KSPROPERTY_AUDIO_POSITION;
  property.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
  property.NodeId = node;
  ULONG value = 0;
  EXPECT_EQ(Property(OpenFilter(name), &property, sizeof property, &value, sizeof value), STATUS_INVALID_PARAMETER);
}

// WaveMic1's only valid node is 0, so 1 is the first id past it. WaveSpeaker1 has no nodes, so
// even 0 is refused.
INSTANTIATE_TEST_SUITE_P(WaveFilters, NodeIds,
                         ::testing::Values(std::pair{u"WaveMic1", 1u}, std::pair{u"WaveMic2", 0xFFFFFFFFu},
                                           std::pair{u"WaveSpeaker1", 0u}));

using BasicSupport = WaveRtMachine;

// The same BASICSUPPORT request is sent with three value sizes. A full KSPROPERTY_DESCRIPTION gets
// the description, a ULONG gets only the access flags, and 2 bytes are refused.
TEST_F(BasicSupport, AnswersTheAccessFlagsAsTheBufferAllows) {
  HANDLE filter = OpenFilter(u"WaveSpeaker2");
  const PinRequest request = PinProperty(KSPROPSETID_Pin, kPropose, KSPROPERTY_TYPE_BASICSUPPORT, 0);
  KSPROPERTY_DESCRIPTION description{};
  // Receives the number of bytes the driver reports it wrote into the value.
  ULONG_PTR answered = 0;
  ASSERT_EQ(Property(filter, &request.pin, sizeof request.pin, &description, sizeof description, &answered),
            STATUS_SUCCESS);
  EXPECT_EQ(answered, sizeof description);
  // SET and BASICSUPPORT but no GET, which matches the "ProposalRead" case being refused.
  EXPECT_EQ(description.AccessFlags, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
  EXPECT_EQ(description.DescriptionSize, sizeof description);
  // No member lists follow, so the description is just its header and DescriptionSize equals
  // sizeof(description).
  EXPECT_EQ(description.MembersListCount, 0u);

  ULONG flags = 0;
  ASSERT_EQ(Property(filter, &request.pin, sizeof request.pin, &flags, sizeof flags, &answered), STATUS_SUCCESS);
  EXPECT_EQ(answered, sizeof flags);
  EXPECT_EQ(flags, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);

  UCHAR tooSmall[2] = {};
  EXPECT_EQ(Property(filter, &request.pin, sizeof request.pin, tooSmall, sizeof tooSmall), STATUS_BUFFER_TOO_SMALL);
}

// The pin is the one each filter streams on: pin 0 on render and pin 1 on capture, as in the
// hostile table.
TEST_F(BasicSupport, ModesAreOneRawOnRenderAndTwoRawOnCapture) {
  for (const auto& [name, pin, count] : {std::tuple{u"WaveSpeaker1", 0u, 1u}, std::tuple{u"WaveMic3", 1u, 2u}}) {
    const PinRequest request =
        PinProperty(KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, kGet, pin);
    // A KSMULTIPLE_ITEM header followed by room for 4 GUIDs, which is more than the two modes at
    // most expected.
    struct {
      KSMULTIPLE_ITEM header;
      GUID modes[4];
    } answer{};
    ASSERT_EQ(Property(OpenFilter(name), &request.pin, sizeof request.pin, &answer, sizeof answer), STATUS_SUCCESS);
    // Asserted first so that the loop checks exactly the modes the driver reported.
    ASSERT_EQ(answer.header.Count, count);
    for (ULONG k = 0; k < count; ++k) {
      EXPECT_TRUE(IsEqualGUID(answer.modes[k], AUDIO_SIGNALPROCESSINGMODE_RAW));
    }
  }
}

}  // namespace
}  // namespace wavert_test
