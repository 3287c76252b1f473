// A small host for the device tests: control requests by name, enumeration, and a reference
// playback loop that sizes its OUT packets the way the product's driver does.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ruvo_device.h"

namespace ruvo::device::testing {

constexpr uint8_t kClassOut = 0x21;  // class, interface, host to device
constexpr uint8_t kClassIn = 0xA1;

class Host {
public:
    explicit Host(RuvoDevice& device) : device_(device) {}

    ControlResult Request(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                          std::vector<uint8_t>& data) {
        return device_.Control({type, request, value, index, static_cast<uint16_t>(data.size())}, data);
    }
    // IN request; answers the bytes returned, or nothing on a stall (check `last`).
    std::vector<uint8_t> In(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
        std::vector<uint8_t> data(length);
        last = Request(type, request, value, index, data);
        data.resize(last.bytes);
        return data;
    }
    ControlResult Out(uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data) {
        last = Request(type, request, value, index, data);
        return last;
    }

    void Enumerate() {
        Out(0x00, usb::kSetAddress, 5, 0, {});
        Out(0x00, usb::kSetConfiguration, 1, 0, {});
    }
    ControlResult SelectAlternate(uint8_t interface, uint8_t alternate) {
        return Out(0x01, usb::kSetInterface, alternate, interface, {});
    }
    ControlResult SetRate(uint32_t rate) {
        return Out(kClassOut, uac2::kRequestCur, 0x0100, 0x0100, LittleEndian(rate, 4));
    }
    uint32_t GetRate() { return FromLittleEndian(In(kClassIn, uac2::kRequestCur, 0x0100, 0x0100, 4)); }
    ControlResult SetMute(uint8_t unit, uint8_t channel, bool muted) {
        return Out(kClassOut, uac2::kRequestCur, static_cast<uint16_t>(0x0100 | channel),
                   static_cast<uint16_t>(unit << 8), {static_cast<uint8_t>(muted ? 1 : 0)});
    }
    ControlResult SetVolume(uint8_t unit, uint8_t channel, int16_t volume) {
        return Out(kClassOut, uac2::kRequestCur, static_cast<uint16_t>(0x0200 | channel),
                   static_cast<uint16_t>(unit << 8), LittleEndian(static_cast<uint16_t>(volume), 2));
    }
    ControlResult CommandByte(uint8_t byte) {
        return Out(kClassOut, uac2::kRequestCur, 0x2000, 0x0300, {byte});
    }
    // One device command as the driver sends it: both guard bytes, then the command byte.
    void Command(uint8_t byte) {
        CommandByte(kCommandGuard1);
        CommandByte(kCommandGuard2);
        CommandByte(byte);
    }

    static std::vector<uint8_t> LittleEndian(uint32_t value, size_t bytes) {
        std::vector<uint8_t> out(bytes);
        for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
        return out;
    }
    static uint32_t FromLittleEndian(const std::vector<uint8_t>& bytes) {
        uint32_t value = 0;
        for (size_t i = 0; i < bytes.size() && i < 4; ++i) value |= uint32_t{bytes[i]} << (8 * i);
        return value;
    }

    ControlResult last;

private:
    RuvoDevice& device_;
};

// The host side of streaming, one microframe per Step: the clock moves on by 125 us, then the
// feedback (every 8th microframe), the playback and the capture packets are exchanged.
// With `followFeedback` the playback packet sizes come from the feedback value the way the
// product's driver computes them (whole Hz, integer frames plus an 8000-step accumulator);
// without it they stay at the nominal rate.
class StreamingHost {
public:
    // Starts at the device's current time.
    StreamingHost(RuvoDevice& device, uint32_t nominalRate, bool followFeedback);

    // Playback content: frame index (counted from the first frame sent) -> six samples.
    std::function<Frame(uint64_t)> playback = [](uint64_t) { return Frame{}; };
    bool capture = true;        // read the capture endpoint every microframe
    bool keepCaptured = false;  // and keep what it returned in captured()

    void Step();
    void Run(uint64_t microframes) { for (uint64_t i = 0; i < microframes; ++i) Step(); }

    uint64_t nowNs() const { return nowNs_; }
    uint64_t framesSent() const { return framesSent_; }
    uint64_t framesCaptured() const { return framesCaptured_; }
    uint32_t scheduleHz() const { return baseFrames_ * 8000 + remainderHz_; }
    const std::vector<Frame>& captured() const { return captured_; }

private:
    uint32_t NextPacketFrames();

    RuvoDevice& device_;
    bool followFeedback_;
    uint64_t microframe_ = 0;
    uint64_t nowNs_ = 0;
    uint32_t baseFrames_;
    uint32_t remainderHz_;
    uint32_t accumulator_ = 0;
    uint32_t lastFeedback_ = 0;
    uint64_t framesSent_ = 0;
    uint64_t framesCaptured_ = 0;
    std::vector<Frame> captured_;
    std::vector<uint8_t> packet_;
};

}  // namespace ruvo::device::testing
