/*
 * Reads a whole sound file into interleaved 32-bit integers through libsndfile's int reads, and
 * writes WAV files through a WavWriter that owns the open SNDFILE until it is destroyed. Appends
 * are serialised by a mutex and add only the frames libsndfile reports as written to the count
 * that Frames returns.
 */
#include "wav_file.h"

#include <sndfile.h>

namespace ruvo::wdm {

bool ReadSound(const std::string& path, Sound* sound, std::string* error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    *error = "cannot read the sound file '" + path + "': " + sf_strerror(nullptr);
    return false;
  }
  sound->rate = static_cast<unsigned>(info.samplerate);
  sound->channels = static_cast<unsigned>(info.channels);
  sound->samples.assign(static_cast<size_t>(info.frames) * sound->channels, 0);
  const sf_count_t read = sf_readf_int(file, sound->samples.data(), info.frames);
  sf_close(file);
  // Trimmed to the frames actually read, which can be fewer than the header's frame count; a read
  // of zero or less leaves the samples empty and fails below.
  sound->samples.resize(static_cast<size_t>(read) * sound->channels);
  if (read <= 0) {
    *error = "the sound file '" + path + "' holds no audio";
    return false;
  }
  return true;
}

std::unique_ptr<WavWriter> WavWriter::Create(const std::string& path, unsigned rate, unsigned channels, unsigned bits,
                                             std::string* error) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(channels);
  // Any width other than 16 gives 24-bit PCM, so callers pass 16 or 24.
  info.format = SF_FORMAT_WAV | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    *error = "cannot create '" + path + "': " + sf_strerror(nullptr) + " (is the folder there and writable?)";
    return nullptr;
  }
  std::unique_ptr<WavWriter> writer(new WavWriter);
  writer->file_ = file;
  writer->channels_ = channels;
  return writer;
}

WavWriter::~WavWriter() {
  if (file_ != nullptr) {
    sf_close(static_cast<SNDFILE*>(file_));
  }
}

void WavWriter::Append(const int32_t* interleaved, uint64_t frames) {
  // Callers can append from any thread; the lock also guards the frame count that Frames reads.
  std::lock_guard<std::mutex> guard(lock_);
  frames_ +=
      static_cast<uint64_t>(sf_writef_int(static_cast<SNDFILE*>(file_), interleaved, static_cast<sf_count_t>(frames)));
}

uint64_t WavWriter::Frames() const {
  std::lock_guard<std::mutex> guard(lock_);
  return frames_;
}

}  // namespace ruvo::wdm
