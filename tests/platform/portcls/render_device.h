// A machine with the test WaveRT adapter installed and its device plugged in, the device's
// interrupt on the machine clock every millisecond, and the emulated audio engine.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audioengine/engine.h"
#include "ntemu/kernel.h"
#include "ntemu/pnp.h"
#include "ntemu/registry.h"
#include "test_wavert.h"

class RenderDevice : public ::testing::Test {
 protected:
  static constexpr const char16_t* kDevice = u"ROOT\\RUVOPCTEST\\0000";

  // Order matters: the registry is attached before boot, the package and Install's values are in
  // place before the device is plugged, and the interrupt hook is looked up only after PnP has
  // settled and the driver is loaded.
  void SetUp() override {
    ntemu::AttachRegistry(std::shared_ptr<ruvo::registry::Store>(ruvo::registry::Store::InMemory()));
    kernel_ = ntemu::Kernel::Boot();
    ntemu::pnp::SetDriverFolder(RUVO_TEST_DRIVER_DIR);
    ASSERT_EQ(ntemu::pnp::InstallDriverPackage(
                  {u"RuvoTestWaveRt", "ruvo_pc_test_wavert", {u"ROOT\\RUVOPCTEST"}, GUID_RUVO_TEST_AUDIO_CLASS}),
              STATUS_SUCCESS);
    Install();
    ntemu::pnp::PlugRootDevice(u"ROOT\\RUVOPCTEST");
    ntemu::pnp::WaitUntilSettled();
    interrupt_ = Hook<void (*)()>("RuvoTestWaveRtInterrupt");
    ASSERT_NE(interrupt_, nullptr);
    // Calls the driver's interrupt every millisecond of machine time.
    tick_ = kernel_->Clock().SchedulePeriodic(std::chrono::milliseconds(1), [this] { interrupt_(); });
    engine_ = std::make_unique<audioengine::AudioEngine>(*kernel_);
  }

  // The engine goes first, while the kernel still runs; the periodic tick is cancelled before the
  // kernel is destroyed, since it calls into the driver. kernel_ is null when SetUp stopped before
  // booting.
  void TearDown() override {
    engine_.reset();
    if (kernel_ != nullptr)
      kernel_->Clock().Cancel(tick_);
    kernel_.reset();
  }

  // What the installation writes: the jack's display name among the media categories, and the
  // FriendlyName of the wave filter's audio interface.
  static void Install() {
    auto& store = ntemu::Registry();
    const std::string category = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\" +
                                 ntemu::GuidText(GUID_RUVO_TEST_SPEAKER_NAME);
    store.CreateKey(category);
    store.SetValue(category, "Name", ruvo::registry::kString, Utf16(u"Test Speakers"));
    const std::string audio = ntemu::GuidText(KSCATEGORY_AUDIO);
    // The key of the wave filter's audio interface: the symbolic link for ROOT\RUVOPCTEST\0000 in
    // the audio category, with reference string WaveSpeaker.
    const std::string parameters = std::string(ntemu::kDeviceClassesRoot) + "\\" + audio +
                                   "\\##?#ROOT#RUVOPCTEST#0000#" + audio + "\\#WaveSpeaker\\Device Parameters";
    store.CreateKey(parameters);
    store.SetValue(parameters, "FriendlyName", ruvo::registry::kString, Utf16(u"Ruvo Test Audio"));
  }

  static std::vector<uint8_t> Utf16(const std::u16string& text) {
    std::vector<uint8_t> bytes;
    // Little-endian UTF-16 with a terminating zero: "Test Speakers" (13 characters) gives 28
    // bytes.
    for (char16_t c : text + u'\0') {
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
  }

  // Looks up an export of the loaded test driver by name and casts it to F; the caller must give
  // the export's true signature.
  template <typename F>
  static F Hook(const char* name) {
    return reinterpret_cast<F>(ntemu::pnp::DriverModuleSymbol(u"RuvoTestWaveRt", name));
  }

  static void Misbehave(RuvoTestMisbehaviour misbehaviour) {
    Hook<void (*)(ULONG)>("RuvoTestWaveRtMisbehave")(misbehaviour);
  }
  // The device moves its position in steps of `bytes` (0: frame by frame).
  static void PositionStep(ULONG bytes) { Hook<void (*)(ULONG)>("RuvoTestWaveRtPositionStep")(bytes); }

  // Expects exactly one endpoint; with none it returns an empty Endpoint so the test goes on to
  // fail on its fields.
  audioengine::Endpoint TheEndpoint() {
    const auto endpoints = engine_->Endpoints();
    EXPECT_EQ(endpoints.size(), 1u);
    return endpoints.empty() ? audioengine::Endpoint{} : endpoints.front();
  }

  // Plain WAVE_FORMAT_PCM with block align and byte rate derived from the arguments, e.g. 48000
  // Hz, 2 channels and 16 bits give block align 4 and 192000 bytes per second; cbSize is 0.
  static WAVEFORMATEXTENSIBLE Format(ULONG rate, WORD channels, WORD bits) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format = {
        WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8, static_cast<WORD>(channels * bits / 8), bits, 0};
    return format;
  }

  // The samples the device has played since the last call.
  static std::vector<INT16> Played() {
    // Room for 1 << 20 samples, the driver's played-sample capacity, so one call drains all it
    // holds.
    std::vector<INT16> samples(1u << 20);
    const ULONG count =
        Hook<ULONG (*)(INT16*, ULONG)>("RuvoTestWaveRtTakePlayed")(samples.data(), static_cast<ULONG>(samples.size()));
    samples.resize(count);
    return samples;
  }

  // Moves time one millisecond at a time, the interrupt period, and services the stream after each
  // step.
  void Step(std::chrono::milliseconds time, audioengine::Stream& stream) {
    for (int k = 0; k < time.count(); ++k) {
      kernel_->Clock().Advance(std::chrono::milliseconds(1));
      stream.Service();
    }
  }

  std::unique_ptr<ntemu::Kernel> kernel_;
  std::unique_ptr<audioengine::AudioEngine> engine_;
  ntemu::MachineClock::TimerId tick_ = 0;
  void (*interrupt_)() = nullptr;
};
