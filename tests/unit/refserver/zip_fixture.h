// Archives for the update server's tests: built with libzip, with contents
// that look like programs (incompressible noise, rebuilt with small changes).
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/tempdir/temp_dir.h"

namespace mervo::refserver {

using TempDir = mervo::test::TTempDir;

constexpr unsigned kNoMode = ~0u;  // an entry made on a system without Unix modes

struct ZipItem {
  std::string name;
  std::string data;
  unsigned mode = 0100644;
  bool deflate = true;
  bool directory = false;
};

// Builds an archive with libzip and returns its bytes.
inline std::string MakeZip(const TempDir& dir, const std::string& file,
                           const std::vector<ZipItem>& items) {
  const std::string path = dir.File(file);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  if (archive == nullptr) return {};
  for (const ZipItem& item : items) {
    zip_int64_t index = 0;
    if (item.directory) {
      index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source = zip_source_buffer(archive, item.data.data(), item.data.size(), 0);
      index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_RAW);
    }
    EXPECT_GE(index, 0) << item.name;
    if (index < 0) continue;
    const auto at = static_cast<zip_uint64_t>(index);
    if (!item.directory) {
      zip_set_file_compression(archive, at, item.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (item.mode == kNoMode) {
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, 0);
    } else {
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(item.mode) << 16);
    }
  }
  EXPECT_EQ(zip_close(archive), 0);
  return dir.Read(file);
}

// size bytes that do not compress: a program's code as far as deflate cares.
inline std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A rebuilt program: scattered 4-byte changes and a few small insertions.
inline std::string Rebuilt(std::string bytes, unsigned seed) {
  std::mt19937 random(seed);
  for (int i = 0; i < 40; ++i) {
    const std::size_t at = random() % (bytes.size() - 4);
    for (std::size_t k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>(random());
  }
  for (int i = 0; i < 3; ++i) bytes.insert(random() % bytes.size(), Noise(100, seed + i));
  return bytes;
}

}  // namespace mervo::refserver
