// PyTorch checkpoints: zip archives ("data.pkl" plus one entry per storage) and legacy or raw
// pickle streams followed by the storages. The state dictionary goes through the restricted pickle
// reader; this layer finds every storage, checks that each tensor fits in it, and turns offsets
// inside a storage into positions in a zip entry or in the file.
#pragma once

#include <string>
#include <vector>

#include "model_io/tensor_storage.h"

// The most state-dictionary pickle bytes read from one zip archive, all its pickle entries
// together; a bigger declared size is a bomb.
constexpr unsigned long long kTorchMaxPickleBytes = 512ull << 20;

// True when libzip can open the file as a zip archive.
bool is_torch_zip_file(const std::string& path);
bool read_torch_zip_file(const std::string& path, std::vector<TensorStorage>& tensors, std::string* error);
bool read_torch_legacy_file(const std::string& path, std::vector<TensorStorage>& tensors, std::string* error);

// The length of the pickle object that starts at data (up to and including its STOP).
bool skip_pickle_object(const unsigned char* data, unsigned long size, unsigned long* length);
bool pickle_object_is_torch_magic_number(const unsigned char* data, unsigned long length);
bool parse_pickle_uint32_object(const unsigned char* data, unsigned long length, unsigned int* value);
bool read_legacy_state_dict(const unsigned char* data, unsigned long size, std::vector<TensorStorage>& tensors,
                            std::string* error, unsigned long start, unsigned long length);
// The refusal message of a file no reader accepts: empty unless the name ends in ".pt" or ".pth".
// `head` holds the file's first bytes (262 are enough); `size` is the whole file's size.
std::string describe_unsupported_torch_file(const std::string& path, const unsigned char* head, unsigned long head_size,
                                            unsigned long long size);
