#pragma once
// Compressed input for the tests, made here rather than kept as files.

#include <string>
#include <vector>

namespace velk_test {

/// gzip of each part, one member a part.
std::string gzip(const std::vector<std::string>& parts);
/// zstd of each part, one frame a part, with the checksum the zstd tool writes by default.
std::string zstd(const std::vector<std::string>& parts);

}  // namespace velk_test
