// The video container: a RIFF AVI with Motion-JPEG frames, an optional 16-bit PCM audio stream
// (one chunk after the frames), an optional "ICMT" comment and a legacy "idx1" index. The whole
// file is built in memory; every size and offset is 32-bit, so a container past 4 GiB is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin.h"

// The file bytes; empty on failure (no frames, a first frame without 3 or 4 channels, a frame of
// another channel count or without pixels, or a file that would pass 4 GiB). Quality is limited to
// 1..90, so frames are always 4:2:0. audio may be null; it is written only when it has samples, a
// rate and channels.
std::vector<uint8_t> create_mjpg_avi_from_tavrin_images_to_vector(const tavrin_image_t* frames, int count, int fps,
                                                                  int quality, const tavrin_audio_t* audio,
                                                                  const std::string& comment);
// The same written to a file: 0, or -1 on failure.
int create_mjpg_avi_from_tavrin_images(const char* path, const tavrin_image_t* frames, int count, int fps, int quality,
                                       const tavrin_audio_t* audio, const std::string& comment);
// MJPG AVI whatever the container name or the path's extension.
std::vector<uint8_t> create_video_from_tavrin_images_to_vector(const std::string& container,
                                                               const tavrin_image_t* frames, int count, int fps,
                                                               int quality, const tavrin_audio_t* audio,
                                                               const std::string& comment);
int create_video_from_tavrin_images(const char* path, const tavrin_image_t* frames, int count, int fps, int quality,
                                    const tavrin_audio_t* audio, const std::string& comment);
