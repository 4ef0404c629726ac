// Files of the system as the file code needs them: opened by path (the path's bytes as the system
// gave them), and the German reason for a system error number.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/files.h"

namespace fileio {

// fopen for a path; nullptr with errno set on failure.
std::FILE* OpenFile(const std::filesystem::path& p, const char* mode);

// The German reason for a system error number: one sentence ending in a full stop.
std::string SystemReason(int err);

// Why platform::OpenRegularFile refused a file (its fd is -1), in German.
std::string OpenRefusal(const platform::OpenedFile& f);

} // namespace fileio
