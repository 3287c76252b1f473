// Every class and command code of the control protocol, walked from a table: status, reported
// length and the fields each command answers with.
#include <map>
#include <utility>

#include "usb_driver_fixture.h"

namespace qentest {
namespace {

using Check = void (*)(const ControlRequest&);

// One row of the expected answers: the class and command codes, the status the driver must return,
// and an optional check of reply fields that runs only after the status has matched.
struct CommandCase {
  ULONG requestClass;
  ULONG command;
  NTSTATUS status;
  Check check;  // fields of the reply, or null
};

// GET_VERSION must overwrite the preset 0xFF in mapFlag with 1. clientPointer is compared on its
// low 32 bits only, so whatever the upper half of the pointer-wide field holds is ignored.
void VersionOne(const ControlRequest& r) {
  EXPECT_EQ(r.mapFlag, 1u);
  EXPECT_EQ(r.clientPointer & 0xFFFFFFFFu, 1u);
}
// The alternate version answers like INFO_GET_VERSION, but with 2 in mapFlag.
void VersionAlt(const ControlRequest& r) {
  EXPECT_EQ(r.mapFlag, 2u);
  EXPECT_EQ(r.clientPointer & 0xFFFFFFFFu, 1u);
}
// Both direction and channel carry the same per-direction channel count.
void ChannelCounts(const ControlRequest& r) {
  EXPECT_EQ(r.direction, RUVO_CHANNELS_PER_DIRECTION);
  EXPECT_EQ(r.channel, RUVO_CHANNELS_PER_DIRECTION);
}
// The preset 0xFF in option must be replaced by 0 on a started device.
void OptionZero(const ControlRequest& r) { EXPECT_EQ(r.option, 0u); }
void Capability(const ControlRequest& r) { EXPECT_EQ(r.statusHandle & 0xFFFFFFFFu, 1u); }
// Preset never sets enable, so it starts at zero; this holds only if the command leaves it at zero
// or writes zero.
void EnableCleared(const ControlRequest& r) { EXPECT_EQ(r.enable, 0u); }
// DEVICE_SET_BUFFER_SIZE ran before it in the walk, with 0xFF = 255 frames.
void BufferSizeSet(const ControlRequest& r) { EXPECT_EQ(r.value, 255u); }
// DEVICE_QUERY_ACTIVE must report 0 in result.
void NothingActive(const ControlRequest& r) { EXPECT_EQ(r.result, 0u); }

// The commands each class lists, on a started device with a request that is all zero except for
// the preset fields below (0xFF in mapFlag, clientPointer, option and value: a command that
// answers must overwrite them, one that does not must leave them).
const CommandCase kListed[] = {
    {REQ_CLASS_INFO, INFO_GET_VERSION, STATUS_SUCCESS, VersionOne},
    {REQ_CLASS_INFO, INFO_NOP_4, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_INFO, INFO_NOP_5, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_INFO, INFO_GET_CHANNEL_COUNTS, STATUS_SUCCESS, ChannelCounts},
    {REQ_CLASS_INFO, INFO_GET_VERSION_ALT, STATUS_SUCCESS, VersionAlt},
    {REQ_CLASS_INFO, INFO_NOP_8, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_INFO, INFO_NOP_10, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_INFO, INFO_GET_OPTION_BYTE, STATUS_SUCCESS, OptionZero},
    {REQ_CLASS_INFO, INFO_NOP_12, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_INFO, INFO_NOP_13, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_INFO, INFO_GET_CAPABILITY, STATUS_SUCCESS, Capability},
    {REQ_CLASS_ASIO, ASIO_SET_EVENT, STATUS_INVALID_HANDLE, nullptr},  // 0xFF is no event handle
    {REQ_CLASS_ASIO, ASIO_SET_SAMPLE_RATE, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_ASIO, ASIO_NOP_3, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_ASIO, ASIO_ENABLE_CHANNELS_WIDE, STATUS_SUCCESS, EnableCleared},
    {REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, STATUS_SUCCESS, nullptr},  // size 0: release
    {REQ_CLASS_ASIO, ASIO_START_CHANNELS, STATUS_SUCCESS, EnableCleared},
    {REQ_CLASS_ASIO, ASIO_RUN, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_ASIO, ASIO_IS_RUNNING, STATUS_SUCCESS, EnableCleared},
    {REQ_CLASS_ASIO, ASIO_NOP_10, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_ASIO, ASIO_MAP_STATUS, STATUS_SUCCESS, nullptr},  // mapFlag 0xFF: unmap only
    {REQ_CLASS_ASIO, ASIO_SET_CHANNEL_BUFFER, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_ASIO, ASIO_WAIT, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_ASIO, ASIO_NOP_16, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_DEVICE, DEVICE_GET_SETTINGS, STATUS_ACCESS_VIOLATION, nullptr},  // 0xFF is no client buffer
    {REQ_CLASS_DEVICE, DEVICE_SET_SETTINGS, STATUS_ACCESS_VIOLATION, nullptr},
    {REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_DEVICE, DEVICE_SET_BUFFER_SIZE, STATUS_SUCCESS, nullptr},  // 0xFF = 255 frames
    {REQ_CLASS_DEVICE, DEVICE_GET_BUFFER_SIZE, STATUS_SUCCESS, BufferSizeSet},
    {REQ_CLASS_DEVICE, DEVICE_NOP_6, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_DEVICE, DEVICE_SET_EVENT_RATE, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_DEVICE, DEVICE_NOP_8, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_DEVICE, DEVICE_SET_SETTINGS_SAVE, STATUS_ACCESS_VIOLATION, nullptr},
    {REQ_CLASS_DEVICE, DEVICE_QUERY_ACTIVE, STATUS_SUCCESS, NothingActive},
    {REQ_CLASS_DEVICE, DEVICE_SET_EVENT_REMOVAL, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_DEVICE, DEVICE_NOP_17, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_DEVICE, DEVICE_NOP_18, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_DEVICE, DEVICE_NOP_19, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_DEVICE, DEVICE_NOP_20, STATUS_SUCCESS, nullptr},
    {REQ_CLASS_DEVICE, DEVICE_STOP_STREAMS, STATUS_SUCCESS, nullptr},
};

// The request is value-initialised, so every field not set here is zero. The four 0xFF fields show
// whether a command wrote its answer or left the record alone.
ControlRequest Preset(ULONG requestClass, ULONG command) {
  ControlRequest r{};
  r.requestClass = requestClass;
  r.command = command;
  r.mapFlag = 0xFF;
  r.clientPointer = 0xFF;
  r.option = 0xFF;
  r.value = 0xFF;
  return r;
}

// SetUp only adds the device. Each test decides whether to start it and open the interface, so the
// before-start case can be tested with the same fixture.
class ControlTable : public UsbDriverTest {
 protected:
  void SetUp() override {
    UsbDriverTest::SetUp();
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  }
};

// Walks classes 0..4 against commands 0..24, which is 125 pairs. Each pair without a row in
// kListed must be refused with STATUS_INVALID_PARAMETER and leave the record untouched.
TEST_F(ControlTable, EveryClassAndCommandCodeAnswersAsListedWithTheWholeRecordReported) {
  StartDevice();
  OpenInterface();
  // The map is keyed by (class, command). A duplicate row in kListed would silently replace the
  // earlier one.
  std::map<std::pair<ULONG, ULONG>, const CommandCase*> listed;
  for (const CommandCase& c : kListed)
    listed[{c.requestClass, c.command}] = &c;
  // Driver state carries from one pair to the next, so row order matters: BufferSizeSet depends on
  // DEVICE_SET_BUFFER_SIZE having run first.
  for (ULONG requestClass = 0; requestClass <= 4; ++requestClass) {
    for (ULONG command = 0; command <= 24; ++command) {
      SCOPED_TRACE(testing::Message() << "class " << requestClass << " command " << command);
      // A fresh preset for every pair keeps one command's written fields from reaching the next
      // command's check.
      ControlRequest request = Preset(requestClass, command);
      ULONG_PTR information = 0;
      const NTSTATUS status = Control(request, &information);
      // Known or unknown, every pair must report the whole record's size as information.
      EXPECT_EQ(information, sizeof(ControlRequest));
      const auto found = listed.find({requestClass, command});
      if (found == listed.end()) {
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        // For unknown pairs only mapFlag is checked, as the sign that nothing was written.
        EXPECT_EQ(request.mapFlag, 0xFFu);  // an unknown command changes nothing
        continue;
      }
      EXPECT_EQ(status, found->second->status);
      if (found->second->check != nullptr)
        found->second->check(request);
    }
  }
}

// The handle is opened directly and StartDevice is never called. It is kept in the fixture's
// handle_.
TEST_F(ControlTable, BeforeTheFirstStartEveryCommandIsAnInvalidParameter) {
  HANDLE handle = nullptr;
  ASSERT_EQ(client_->OpenDevice(kPdoName, &handle), STATUS_SUCCESS);
  handle_ = handle;
  // Only the listed rows are walked. Each must be refused, still report the whole record's size
  // and leave mapFlag at 0xFF.
  for (const CommandCase& c : kListed) {
    SCOPED_TRACE(testing::Message() << "class " << c.requestClass << " command " << c.command);
    ControlRequest request = Preset(c.requestClass, c.command);
    ULONG_PTR information = 0;
    EXPECT_EQ(Control(request, &information), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(information, sizeof(ControlRequest));
    EXPECT_EQ(request.mapFlag, 0xFFu);
  }
}

TEST_F(ControlTable, AfterStopTheVersionIsStillAnswered) {
  StartDevice();
  OpenInterface();
  ASSERT_EQ(SendPnp(fdo_, IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  ControlRequest request = Preset(REQ_CLASS_INFO, INFO_GET_VERSION);
  // Between QUERY_STOP and STOP, even the version query is refused, with a different status than
  // before start.
  EXPECT_EQ(Control(request), STATUS_INVALID_DEVICE_REQUEST);  // stop pending: nothing accepted
  ASSERT_EQ(SendPnp(fdo_, IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);
  request = Preset(REQ_CLASS_INFO, INFO_GET_VERSION);
  // Once the stop has completed, the version is answered again with the same fields as on a
  // started device.
  EXPECT_EQ(Control(request), STATUS_SUCCESS);
  VersionOne(request);
}

TEST_F(ControlTable, AfterSurpriseRemovalOnlyTheReleasingCommandsAreAccepted) {
  StartDevice();
  OpenInterface();
  SurpriseRemove();
  // Only classes INFO through DEVICE are walked here, not 0..4.
  for (ULONG requestClass = REQ_CLASS_INFO; requestClass <= REQ_CLASS_DEVICE; ++requestClass) {
    for (ULONG command = 0; command <= 24; ++command) {
      SCOPED_TRACE(testing::Message() << "class " << requestClass << " command " << command);
      // The request is all zero rather than preset. This makes the releasing commands ask for
      // nothing new, for example a buffer size of 0.
      ControlRequest request{};
      request.requestClass = requestClass;
      request.command = command;
      // information starts at 0xFF, so a refusal is seen writing 0 rather than leaving it
      // unchanged.
      ULONG_PTR information = 0xFF;
      const NTSTATUS status = Control(request, &information);
      // Exactly three commands are expected through: the two ASIO buffer commands and
      // DEVICE_MAP_STATUS.
      const bool releasing =
          (requestClass == REQ_CLASS_ASIO && (command == ASIO_ALLOC_BUFFER || command == ASIO_SET_CHANNEL_BUFFER)) ||
          (requestClass == REQ_CLASS_DEVICE && command == DEVICE_MAP_STATUS);
      if (releasing) {
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(information, sizeof(ControlRequest));
      } else {
        // Every other pair is refused as an invalid device request, with no bytes reported.
        EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(information, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace qentest
