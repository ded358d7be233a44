// The files of a video family drawn through its row by video_row_pipeline_test.cpp, for the families
// whose transformer file is written by their own test file.
#pragma once

#include <string>

namespace video_row_pipeline {

// Hunyuan Video: the tiny transformer's random weights written from its own parameter list
// (hunyuan_video_pipeline_test.cpp).
void write_hunyuan_video_transformer(const std::string& path);

}  // namespace video_row_pipeline
