#include "wavert_machine.h"

namespace wavert_test {

void WaveRtMachine::SetUp() {
  ruvo::machine::MachineOptions options;
  options.clock = ntemu::ClockMode::Manual;
  options.stateFolder = state_.Path();
  for (int input = 0; input < 2 && rampInputs_; ++input) {
    options.inputs[input] = std::make_shared<ruvo::device::RampSource>(kRampStart[input], kRampStep[input]);
  }
  std::string error;
  machine_ = ruvo::machine::Machine::Boot(options, &error);
  ASSERT_NE(machine_, nullptr) << error;
  machine_->Device().SetOutputSink(outputs_);
  ASSERT_TRUE(machine_->Plug(&error)) << error;
  engine_ = std::make_unique<audioengine::AudioEngine>(machine_->Kernel());
}

void WaveRtMachine::TearDown() {
  for (HANDLE handle : handles_) {
    engine_->Process().Close(handle);
  }
  engine_.reset();
  machine_.reset();
}

audioengine::Endpoint WaveRtMachine::Find(const std::u16string& name) {
  for (const auto& endpoint : engine_->Endpoints()) {
    const std::u16string suffix = u"\\" + name;
    if (endpoint.waveFilter.size() >= suffix.size() &&
        endpoint.waveFilter.compare(endpoint.waveFilter.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return endpoint;
    }
  }
  ADD_FAILURE() << "no endpoint " << std::string(name.begin(), name.end());
  return {};
}

HANDLE WaveRtMachine::OpenFilter(const std::u16string& name) {
  HANDLE filter = nullptr;
  EXPECT_EQ(engine_->Process().OpenDevice(Find(name).waveFilter, &filter), STATUS_SUCCESS);
  handles_.push_back(filter);
  return filter;
}

NTSTATUS WaveRtMachine::Property(HANDLE object, const void* property, ULONG propertyBytes, void* value,
                                 ULONG valueBytes, ULONG_PTR* information) {
  return engine_->Property(object, property, propertyBytes, value, valueBytes, information);
}

void WaveRtMachine::Step(std::chrono::milliseconds time, std::initializer_list<audioengine::Stream*> streams) {
  for (int ms = 0; ms < time.count(); ++ms) {
    machine_->Clock().Advance(1ms);
    for (audioengine::Stream* stream : streams) {
      stream->Service();
    }
  }
}

std::unique_ptr<audioengine::Stream> WaveRtMachine::Open(const std::u16string& name, const WAVEFORMATEXTENSIBLE& format,
                                                         ULONG bufferBytes, ULONG notifications) {
  std::unique_ptr<audioengine::Stream> stream;
  const NTSTATUS status = engine_->OpenStream(Find(name), {format, bufferBytes, notifications}, &stream);
  EXPECT_EQ(status, STATUS_SUCCESS) << std::hex << status;
  return stream;
}

WAVEFORMATEXTENSIBLE Pcm(ULONG rate, WORD channels, WORD bits) {
  WAVEFORMATEXTENSIBLE format{};
  const auto align = static_cast<WORD>(channels * bits / 8);
  format.Format = {WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
  return format;
}

WAVEFORMATEXTENSIBLE Extensible(ULONG rate, WORD channels, WORD bits, WORD validBits, DWORD mask) {
  WAVEFORMATEXTENSIBLE format = Pcm(rate, channels, bits);
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.cbSize = 22;
  format.Samples.wValidBitsPerSample = validBits;
  format.dwChannelMask = mask;
  format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return format;
}

}  // namespace wavert_test
