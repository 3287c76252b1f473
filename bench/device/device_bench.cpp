// Device time against real time: one minute of streaming (feedback, playback and capture
// packets every microframe, sine on both inputs, direct monitoring) per iteration, at the
// usual and the highest rates. The "device_s_per_s" counter is seconds of device time per second
// of real time: 600 means a device minute in a tenth of a second.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "ruvo_device.h"

namespace {

using namespace ruvo::device;

void Control(RuvoDevice& device, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
             std::vector<uint8_t> data) {
    device.Control({type, request, value, index, static_cast<uint16_t>(data.size())}, data);
}

std::unique_ptr<RuvoDevice> StreamingDevice(uint32_t rate) {
    auto device = std::make_unique<RuvoDevice>();
    Control(*device, 0x00, usb::kSetAddress, 1, 0, {});
    Control(*device, 0x00, usb::kSetConfiguration, 1, 0, {});
    Control(*device, 0x21, uac2::kRequestCur, 0x0100, 0x0100,
            {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate >> 16), 0});
    Control(*device, 0x01, usb::kSetInterface, 1, kPlaybackInterface, {});
    Control(*device, 0x01, usb::kSetInterface, 1, kCaptureInterface, {});
    device->SetDriftPpm(500);
    device->SetInputSource(0, std::make_shared<SineSource>(1000.0, 0.5));
    device->SetInputSource(1, std::make_shared<SineSource>(440.0, 0.5));
    return device;
}

// The host side: packet sizes from the feedback, whole Hz and an 8000-step accumulator.
void RunOneMinute(RuvoDevice& device, uint64_t& nowNs, uint32_t& hz, uint32_t& accumulator) {
    std::array<uint8_t, kDataMaxPacket> out{};
    std::array<uint8_t, kDataMaxPacket> in{};
    std::array<uint8_t, 4> fb{};
    for (uint64_t mf = 0; mf < 60ULL * kMicroframesPerSecond; ++mf) {
        nowNs += kMicroframeNs;
        device.Advance(nowNs);
        if (mf % 8 == 0 && device.ProduceIn(kFeedbackEndpoint, fb).bytes == 4) {
            const uint32_t v = uint32_t{fb[0]} | uint32_t{fb[1]} << 8 | uint32_t{fb[2]} << 16 | uint32_t{fb[3]} << 24;
            hz = static_cast<uint32_t>((uint64_t{v} * 8000) >> 16);
        }
        uint32_t frames = hz / 8000;
        if (accumulator < 8000) {
            accumulator += hz % 8000;
        } else {
            accumulator += hz % 8000 - 8000;
            ++frames;
        }
        device.DeliverOut(kPlaybackEndpoint, std::span<const uint8_t>(out.data(), frames * kFrameBytes));
        benchmark::DoNotOptimize(device.ProduceIn(kCaptureEndpoint, in));
    }
}

void BM_OneMinuteOfDeviceTime(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    auto device = StreamingDevice(rate);
    uint64_t nowNs = 0;
    uint32_t hz = rate;
    uint32_t accumulator = 0;
    for (auto _ : state) RunOneMinute(*device, nowNs, hz, accumulator);
    const DeviceCounters c = device->Counters();
    state.counters["underruns"] = static_cast<double>(c.underruns);
    state.counters["device_s_per_s"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OneMinuteOfDeviceTime)->Arg(44100)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);

}  // namespace
