// WAV files: the writer stores float samples as 16-bit PCM; the reader accepts 8/16/24/32-bit PCM
// and 32/64-bit float (plain or extensible format) and returns floats. Both are silent: failure
// shows only in the result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Samples are interleaved by frame. Each is clamped to -1..1 (NaN becomes 1), scaled by 32767 and
// rounded half to even. False for null samples, zero frames, channels or rate, or a write error.
bool write_wav_to_file(const std::string& path, const float* samples, uint64_t frames, uint32_t channels,
                       uint32_t sample_rate);
// False (samples empty) for anything but a readable RIFF/WAVE file with a supported format and at
// least one whole frame; a data chunk that claims more bytes than the file holds is refused before
// anything is allocated.
bool load_wav_from_file(const std::string& path, std::vector<float>& samples, uint32_t& sample_rate,
                        uint32_t& channels);
