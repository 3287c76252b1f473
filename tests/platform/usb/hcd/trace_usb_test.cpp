// The usb channel of the request trace: a line for each URB the bus receives (function, endpoint,
// packets) and completes (USBD status, bytes), and none of the irp channel when only usb is on.
#include <string>

#include "bus_fixture.h"
#include "ntemu/trace.h"
#include "support/trace_lines.h"

using namespace busfix;

namespace {

class TraceUsbTest : public BusTest {
 protected:
  testsupport::TraceLines trace_;
};

TEST_F(TraceUsbTest, UrbsReceivedAndCompleted) {
  ntemu::SetTraceChannels("usb");
  Configure();
  AlignToMicroframe();
  usbfn::IsoTransfer* t = SubmitCapture(8);
  Advance(std::chrono::milliseconds(2));
  ASSERT_EQ(t->urbStatus, USBD_STATUS_SUCCESS);

  const std::string urb = "URB " + testsupport::TraceLines::Pointer(t->urb);
  const int select = trace_.Find({"ruvo:usb ", " submit ", "URB_FUNCTION_SELECT_CONFIGURATION", "ep 0x00"});
  const int selected = trace_.Find({"ruvo:usb ", " done ", "URB_FUNCTION_SELECT_CONFIGURATION", "USBD_STATUS_SUCCESS"});
  const int submit =
      trace_.Find({"ruvo:usb ", " submit ", urb, "URB_FUNCTION_ISOCH_TRANSFER ep 0x82 packets 8 length 8192"});
  const int done =
      trace_.Find({"ruvo:usb ", " done ", urb, "URB_FUNCTION_ISOCH_TRANSFER USBD_STATUS_SUCCESS (0x00000000) bytes ",
                   "packets 8 errors 0"});
  ASSERT_GE(select, 0) << trace_.Dump();
  EXPECT_LT(select, selected) << trace_.Dump();
  EXPECT_LT(selected, submit) << trace_.Dump();
  EXPECT_LT(submit, done) << trace_.Dump();
  // Only the channel asked for.
  for (const auto& line : trace_.Lines())
    EXPECT_EQ(line.rfind("ruvo:usb ", 0), 0u) << line;
}

}  // namespace
