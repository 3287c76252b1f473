// The usb channel of the request trace: a line for each URB the bus receives (function, endpoint,
// packets) and completes (USBD status, bytes), and none of the irp channel when only usb is on.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "bus_fixture.h"
#include "ntemu/trace.h"

using namespace busfix;

namespace {

class TraceUsbTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    ntemu::SetTraceSink([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(linesLock_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    ntemu::SetTraceChannels("");
    ntemu::SetTraceSink(nullptr);
    BusTest::TearDown();
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(linesLock_);
    return lines_;
  }

  int Find(const std::vector<std::string>& parts) {
    const auto lines = Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&](const std::string& part) { return lines[i].find(part) != std::string::npos; })) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  std::string Dump() {
    std::string text;
    for (const auto& line : Lines())
      text += line + "\n";
    return text;
  }

  std::mutex linesLock_;
  std::vector<std::string> lines_;
};

TEST_F(TraceUsbTest, UrbsReceivedAndCompleted) {
  ntemu::SetTraceChannels("usb");
  Configure();
  AlignToMicroframe();
  usbfn::IsoTransfer* t = SubmitCapture(8);
  Advance(std::chrono::milliseconds(2));
  ASSERT_EQ(t->urbStatus, USBD_STATUS_SUCCESS);

  char urb[32];
  std::snprintf(urb, sizeof urb, "URB %p", static_cast<void*>(t->urb));
  const int select = Find({"ruvo:usb ", " submit ", "URB_FUNCTION_SELECT_CONFIGURATION", "ep 0x00"});
  const int selected = Find({"ruvo:usb ", " done ", "URB_FUNCTION_SELECT_CONFIGURATION", "USBD_STATUS_SUCCESS"});
  const int submit = Find({"ruvo:usb ", " submit ", urb, "URB_FUNCTION_ISOCH_TRANSFER ep 0x82 packets 8 length 8192"});
  const int done = Find({"ruvo:usb ", " done ", urb,
                         "URB_FUNCTION_ISOCH_TRANSFER USBD_STATUS_SUCCESS (0x00000000) bytes ", "packets 8 errors 0"});
  ASSERT_GE(select, 0) << Dump();
  EXPECT_LT(select, selected) << Dump();
  EXPECT_LT(selected, submit) << Dump();
  EXPECT_LT(submit, done) << Dump();
  // Only the channel asked for.
  for (const auto& line : Lines())
    EXPECT_EQ(line.rfind("ruvo:usb ", 0), 0u) << line;
}

}  // namespace
