// A host that misbehaves gets an error code, never a crash; the interface unplugged under a
// prepared driver closes its link, and what the host calls afterwards fails cleanly.
#include <functional>
#include <string>

#include "asio_machine.h"

namespace asiotest {
namespace {

// Fixture that gives each test one driver from CreateDriver and, in TearDown, expects the final
// Release to bring its count to zero. A test that releases the driver itself sets driver_ to
// nullptr so TearDown does not release it twice.
class HostErrors : public AsioMachine {
 protected:
  void SetUp() override {
    AsioMachine::SetUp();
    driver_ = CreateDriver();
    ASSERT_NE(driver_, nullptr);
  }
  void TearDown() override {
    if (driver_ != nullptr) {
      EXPECT_EQ(driver_->Release(), 0u);
    }
    AsioMachine::TearDown();
  }
  // Asks for two inputs and two outputs, channels 0 and 1 of each, at 256 frames. The infos sit in
  // the fixture so the buffer pointers the driver writes into them outlive the call.
  ASIOError CreateTwoByTwo() {
    infos_[0] = {ASIOTrue, 0, {nullptr, nullptr}};
    infos_[1] = {ASIOTrue, 1, {nullptr, nullptr}};
    infos_[2] = {ASIOFalse, 0, {nullptr, nullptr}};
    infos_[3] = {ASIOFalse, 1, {nullptr, nullptr}};
    return driver_->createBuffers(infos_, 4, 256, HostCallbacks());
  }
  IASIO* driver_ = nullptr;
  ASIOBufferInfo infos_[4]{};
};

// One call that passes a null (or empty) out-parameter. The name is printed by PrintTo and becomes
// the test's own name through the instantiation's name generator.
struct NullCase {
  const char* name;
  std::function<ASIOError(IASIO*)> call;
};

void PrintTo(const NullCase& c, std::ostream* os) { *os << c.name; }

class NullOutParameters : public HostErrors, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullOutParameters, AreRefused) {
  // The driver is initialised first, so the expected ASE_InvalidParameter is checked against an
  // opened driver rather than one not yet initialised.
  ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
  EXPECT_EQ(GetParam().call(driver_), ASE_InvalidParameter);
}

// Valid arguments shared by the lambdas below, so that each call differs from a good one only in
// its single null, zero or empty argument.
LONG g_long = 0;
ASIOBufferInfo g_info = {ASIOTrue, 0, {nullptr, nullptr}};

INSTANTIATE_TEST_SUITE_P(
    Methods, NullOutParameters,
    ::testing::Values(
        NullCase{"getChannels_inputs", [](IASIO* d) { return d->getChannels(nullptr, &g_long); }},
        NullCase{"getChannels_outputs", [](IASIO* d) { return d->getChannels(&g_long, nullptr); }},
        NullCase{"getLatencies", [](IASIO* d) { return d->getLatencies(&g_long, nullptr); }},
        NullCase{"getBufferSize", [](IASIO* d) { return d->getBufferSize(&g_long, &g_long, nullptr, &g_long); }},
        NullCase{"getSampleRate", [](IASIO* d) { return d->getSampleRate(nullptr); }},
        NullCase{"getClockSources_clocks", [](IASIO* d) { return d->getClockSources(nullptr, &g_long); }},
        NullCase{"getClockSources_count",
                 [](IASIO* d) {
                   ASIOClockSource clock{};
                   return d->getClockSources(&clock, nullptr);
                 }},
        NullCase{"getClockSources_no_room",
                 [](IASIO* d) {
                   ASIOClockSource clock{};
                   // A non-null count of zero leaves no room for even one clock source and is
                   // expected to be refused like a null.
                   LONG room = 0;
                   return d->getClockSources(&clock, &room);
                 }},
        NullCase{"getSamplePosition",
                 [](IASIO* d) {
                   ASIOSamples position{};
                   return d->getSamplePosition(&position, nullptr);
                 }},
        NullCase{"getChannelInfo", [](IASIO* d) { return d->getChannelInfo(nullptr); }},
        NullCase{"createBuffers_infos", [](IASIO* d) { return d->createBuffers(nullptr, 1, 256, HostCallbacks()); }},
        NullCase{"createBuffers_callbacks", [](IASIO* d) { return d->createBuffers(&g_info, 1, 256, nullptr); }},
        NullCase{"createBuffers_no_channels",
                 [](IASIO* d) { return d->createBuffers(&g_info, 0, 256, HostCallbacks()); }}),
    [](const ::testing::TestParamInfo<NullCase>& param) { return std::string(param.param.name); });

// Passes as long as the null-buffer calls return without crashing; only the version is checked by
// value.
TEST_F(HostErrors, NamesAndTextsIntoNullBuffersAreSkipped) {
  driver_->getDriverName(nullptr);
  driver_->getErrorMessage(nullptr);
  EXPECT_EQ(driver_->getDriverVersion(), 2);
}

TEST_F(HostErrors, CallsOutOfOrderAnswerAnError) {
  // The two calls refuse differently: start and disposeBuffers answer ASE_NotPresent before init,
  // while stop before init still answers ASE_OK.
  EXPECT_EQ(driver_->start(), ASE_NotPresent) << "before init";
  EXPECT_EQ(driver_->disposeBuffers(), ASE_NotPresent) << "before init";
  EXPECT_EQ(driver_->stop(), ASE_OK);
  ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
  EXPECT_EQ(driver_->start(), ASE_NotPresent) << "without createBuffers";
  EXPECT_EQ(driver_->disposeBuffers(), ASE_InvalidMode) << "without createBuffers";
  ASSERT_EQ(CreateTwoByTwo(), ASE_OK);
  EXPECT_EQ(driver_->start(), ASE_OK);
  // disposeBuffers on a started driver is accepted, and it leaves start refused until buffers are
  // created again.
  EXPECT_EQ(driver_->disposeBuffers(), ASE_OK) << "while started";
  EXPECT_EQ(driver_->disposeBuffers(), ASE_NotPresent) << "twice";
  EXPECT_EQ(driver_->start(), ASE_NotPresent) << "after disposeBuffers";
  // The methods that open the link on demand work again.
  LONG inputs = 0;
  LONG outputs = 0;
  EXPECT_EQ(driver_->getChannels(&inputs, &outputs), ASE_OK);
  // Six inputs, the same count that info reports for this interface.
  EXPECT_EQ(inputs, 6);
}

TEST_F(HostErrors, LastReleaseWhilePreparedAndStartedLetsTheModuleGo) {
  ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
  ASSERT_EQ(CreateTwoByTwo(), ASE_OK);
  ASSERT_EQ(driver_->start(), ASE_OK);
  // Releasing while prepared and started must drop the count to zero. driver_ is then cleared so
  // TearDown skips its own Release.
  EXPECT_EQ(driver_->Release(), 0u);
  driver_ = nullptr;
  // Nothing of the driver is left: another host can open the device again at once.
  IASIO* next = CreateDriver();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->init(nullptr), ASIOTrue) << ErrorMessage(next);
  ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {nullptr, nullptr}}, {ASIOFalse, 0, {nullptr, nullptr}}};
  EXPECT_EQ(next->createBuffers(infos, 2, 256, HostCallbacks()), ASE_OK);
  EXPECT_EQ(next->Release(), 0u);
}

TEST_F(HostErrors, UnplugWhilePreparedClosesTheLinkAndLaterCallsFailCleanly) {
  ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
  ASSERT_EQ(CreateTwoByTwo(), ASE_OK);
  ASSERT_EQ(driver_->start(), ASE_OK);
  // Cleared so that the comparison below sees only the host calls that follow the unplug; Pump
  // delivers them.
  Calls().clear();
  Machine().Unplug();
  Pump();
  EXPECT_EQ(Calls(), (std::vector<HostCall>{{kAsioResetRequest, 0.0}})) << "the host is asked to reset";
  struct Case {
    const char* name;
    std::function<ASIOError()> call;
    ASIOError result;
  };
  LONG a = 0;
  LONG b = 0;
  LONG c = 0;
  LONG d = 0;
  ASIOChannelInfo info{};
  const Case cases[] = {
      {"stop", [&] { return driver_->stop(); }, ASE_OK},
      {"start", [&] { return driver_->start(); }, ASE_NotPresent},
      {"getChannels", [&] { return driver_->getChannels(&a, &b); }, ASE_NotPresent},
      {"getLatencies", [&] { return driver_->getLatencies(&a, &b); }, ASE_NotPresent},
      {"getBufferSize", [&] { return driver_->getBufferSize(&a, &b, &c, &d); }, ASE_NotPresent},
      {"getChannelInfo", [&] { return driver_->getChannelInfo(&info); }, ASE_NotPresent},
      {"setSampleRate", [&] { return driver_->setSampleRate(96000.0); }, ASE_NotPresent},
      {"createBuffers", [&] { return CreateTwoByTwo(); }, ASE_NotPresent},
      {"disposeBuffers", [&] { return driver_->disposeBuffers(); }, ASE_NotPresent},
      {"disposeBuffers again", [&] { return driver_->disposeBuffers(); }, ASE_NotPresent},
  };
  // The cases run in order on the same driver, so each one meets the state the earlier ones left.
  // Only stop still answers ASE_OK; disposeBuffers is refused both times.
  for (const Case& k : cases)
    EXPECT_EQ(k.call(), k.result) << k.name;
  // With the device gone, init fails instead of opening the link again.
  EXPECT_EQ(driver_->init(nullptr), ASIOFalse);
  // Plugged in again, the same object opens the new device.
  std::string error;
  // After plugging back in, the same driver object reopens the link on demand, without a new init,
  // and can create and dispose buffers once more.
  ASSERT_TRUE(Machine().Plug(&error)) << error;
  EXPECT_EQ(driver_->getChannels(&a, &b), ASE_OK);
  EXPECT_EQ(CreateTwoByTwo(), ASE_OK);
  EXPECT_EQ(driver_->disposeBuffers(), ASE_OK);
}

}  // namespace
}  // namespace asiotest
