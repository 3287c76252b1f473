// Without the WaveRT driver's notification interface on the machine (nothing registers it yet),
// the rate-change messages cannot be sent: RateChangeEnd says so once on the standard output,
// both answer 0, and the rate change between them still takes place.
#include "device_set.h"
#include "devicelink_fixture.h"
#include "interface_classes.h"
#include "rate_change.h"

namespace devicelinktest {
namespace {

using ruvo::devicelink::DeviceSet;
using ruvo::devicelink::GUID_DEVINTERFACE_RUVOKELM_CONTROL;

class RateChange : public DeviceLinkMachine {};

TEST_F(RateChange, WithoutTheWaveRtInterfaceEndPrintsItsFailureOnceAndBothAnswerZero) {
  PlugWith(0);
  DeviceSet set;
  ASSERT_EQ(set.OpenDevices(GUID_DEVINTERFACE_RUVOKELM_CONTROL), 1);
  set.SelectDevice(0);

  ::testing::internal::CaptureStdout();
  const ULONG begin = ruvo::devicelink::RateChangeBegin(48000, 96000);
  const bool changed = set.SetDeviceRate(96000);
  const ULONG end = ruvo::devicelink::RateChangeEnd(96000);
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(begin, 0u);
  EXPECT_EQ(end, 0u);
  EXPECT_EQ(printed, "Failed to open device. Error 3\n") << "ERROR_PATH_NOT_FOUND: the list holds no path";
  EXPECT_TRUE(changed);
  MixerSettings settings{};
  ASSERT_TRUE(set.GetSettings(settings));
  EXPECT_EQ(settings.rate, 96000u);
}

}  // namespace
}  // namespace devicelinktest
