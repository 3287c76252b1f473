/*
 * Drives an isochronous stream against the device one microframe at a time, the way a host would.
 * Each Step advances the device clock, reads the feedback endpoint once per millisecond, sends one
 * playback packet and optionally drains capture. The packet size follows a rate held as whole
 * frames per microframe plus a remainder in hertz, which an accumulator spreads over microframes.
 * With followFeedback_ set, each new feedback value replaces that rate; otherwise the nominal rate
 * given to the constructor stays.
 */
#include "device_host.h"

#include <array>
#include <span>

namespace ruvo::device::testing {

// Splits the nominal rate into whole frames per microframe and a leftover in hertz: 44100 gives
// baseFrames_ 5 and remainderHz_ 4100. Time starts from the device's own clock, so a second host
// carries on where the first stopped.
StreamingHost::StreamingHost(RuvoDevice& device, uint32_t nominalRate, bool followFeedback)
    : device_(device), followFeedback_(followFeedback),
      nowNs_(device.Counters().nowNs), baseFrames_(nominalRate / 8000), remainderHz_(nominalRate % 8000) {}

// Each call adds remainderHz_ and sends one extra frame when the accumulator had already reached
// 8000, then takes 8000 off. With 4100: the accumulator goes 0→4100 (5 frames), 4100→8200 (5),
// then 8200→4300 (6). Over time that averages 5 + 4100/8000 frames per microframe.
uint32_t StreamingHost::NextPacketFrames() {
    uint32_t extra = 0;
    if (accumulator_ < 8000) {
        accumulator_ += remainderHz_;
    } else {
        accumulator_ = accumulator_ + remainderHz_ - 8000;
        extra = 1;
    }
    return baseFrames_ + extra;
}

void StreamingHost::Step() {
    nowNs_ += kMicroframeNs;
    device_.Advance(nowNs_);

    // Every eighth microframe is one 1 ms frame, so feedback is polled once per millisecond.
    if (microframe_ % 8 == 0) {
        std::array<uint8_t, 4> fb{};
        // A refused feedback read, or followFeedback_ false, leaves the rate unchanged.
        if (device_.ProduceIn(kFeedbackEndpoint, fb).status == IsoStatus::Ok && followFeedback_) {
            const uint32_t v = uint32_t{fb[0]} | uint32_t{fb[1]} << 8 | uint32_t{fb[2]} << 16 | uint32_t{fb[3]} << 24;
            if (v != lastFeedback_) {
                // The feedback value is frames per microframe in 16.16 fixed point, so ×8000 >>16
                // gives hertz: 12<<16 gives 96000 Hz, which is 12 frames and remainder 0. The
                // accumulator is kept across the change.
                const uint32_t hz = static_cast<uint32_t>((uint64_t{v} * 8000) >> 16);
                baseFrames_ = hz / 8000;
                remainderHz_ = hz % 8000;
                lastFeedback_ = v;
            }
        }
    }

    const uint32_t frames = NextPacketFrames();
    packet_.assign(frames * kFrameBytes, 0);
    std::span<uint8_t> packet(packet_);
    for (uint32_t f = 0; f < frames; ++f) {
        // playback gets the absolute frame index, so the signal stays continuous across packet
        // boundaries.
        const Frame frame = playback(framesSent_ + f);
        for (uint32_t c = 0; c < kChannels; ++c) PackSample(frame[c], &packet[f * kFrameBytes + c * kSubslotBytes]);
    }
    device_.DeliverOut(kPlaybackEndpoint, packet);
    framesSent_ += frames;

    if (capture) {
        std::array<uint8_t, kDataMaxPacket> in{};
        const IsoResult result = device_.ProduceIn(kCaptureEndpoint, in);
        // Counts whole frames even when keepCaptured is off; a trailing partial frame is dropped
        // by the integer division.
        framesCaptured_ += result.bytes / kFrameBytes;
        for (uint32_t f = 0; keepCaptured && f < result.bytes / kFrameBytes; ++f) {
            Frame frame;
            for (uint32_t c = 0; c < kChannels; ++c) frame[c] = UnpackSample(&in[f * kFrameBytes + c * kSubslotBytes]);
            captured_.push_back(frame);
        }
    }
    ++microframe_;
}

}  // namespace ruvo::device::testing
