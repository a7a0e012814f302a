// Test material of delta delivery: program-like bytes, a rebuilt version of
// them, zstd patches made as the release tooling makes them, and zip files
// made with libzip whose entries' data is found by walking their local
// headers.
#pragma once

#include <zip.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/sha256.h"

namespace mervo::test {

// Bytes that look like a program: runs of repeated words and noise.
inline std::string ProgramLike(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data;
  while (data.size() < size) {
    if (random() % 3 == 0) {
      for (int i = 0; i < 64; ++i) data += static_cast<char>(random());
    } else {
      data += "call 0x" + std::to_string(random() % 100000) + "; mov eax, ebx; ret\n";
    }
  }
  data.resize(size);
  return data;
}

// About 1 % of the bytes changed: scattered 4-byte edits and small insertions.
inline std::string Rebuilt(std::string data, unsigned seed) {
  std::mt19937 random(seed);
  const std::size_t edits = data.size() / 400;
  for (std::size_t i = 0; i < edits; ++i) {
    const std::size_t at = random() % (data.size() - 4);
    if (i % 8 == 0) {
      data.insert(at, "INSERTED");
    } else {
      for (int k = 0; k < 4; ++k) data[at + k] = static_cast<char>(random());
    }
  }
  return data;
}

// A patch as the release tooling makes one: the old file as raw prefix,
// long-distance matching, a window that covers the larger of the two. A
// streamed patch does not declare its result's size (nor can the window
// shrink to fit it).
inline std::string MakePatch(const std::string& base, const std::string& target, int windowLog = 0,
                             bool streamed = false) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (windowLog == 0) {
    windowLog = 10;
    while ((std::size_t{1} << windowLog) < std::max(base.size(), target.size())) ++windowLog;
  }
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, streamed ? 1 : 19);
  ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_refPrefix(context, base.data(), base.size());
  std::string patch(ZSTD_compressBound(target.size()) + 1024, '\0');
  ZSTD_outBuffer out{patch.data(), patch.size(), 0};
  ZSTD_inBuffer in{target.data(), target.size(), 0};
  std::size_t left = 0;
  if (streamed) left = ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue);
  if (!ZSTD_isError(left)) left = ZSTD_compressStream2(context, &out, &in, ZSTD_e_end);
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(left) || left != 0) throw std::runtime_error("cannot make the patch");
  patch.resize(out.pos);
  return patch;
}

// An entry of a zip file and where its data lies.
struct ZipEntry {
  std::string name;
  std::string content;
  int method;  // ZIP_CM_STORE or ZIP_CM_DEFLATE
  std::uint64_t headerOffset = 0;
  std::uint64_t dataOffset = 0;
  std::uint64_t compressedSize = 0;
};

inline std::uint32_t Le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = value * 256 + static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// Writes the zip with libzip, reads it back and finds each entry's data by
// walking the local headers, as the release tooling does for its manifest.
inline std::string MakeZip(const std::string& path, std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open");
  for (const ZipEntry& entry : entries) {
    zip_source_t* source =
        zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.method, 9);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  for (ZipEntry& entry : entries) {
    entry.headerOffset = at;
    if (Le(bytes, at, 4) != 0x04034b50) throw std::runtime_error("no local header");
    if ((Le(bytes, at + 6, 2) & 8) != 0) throw std::runtime_error("data descriptor");
    if (static_cast<int>(Le(bytes, at + 8, 2)) != entry.method) throw std::runtime_error("method");
    entry.compressedSize = Le(bytes, at + 18, 4);
    entry.dataOffset = at + 30 + Le(bytes, at + 26, 2) + Le(bytes, at + 28, 2);
    at = entry.dataOffset + entry.compressedSize;
  }
  return bytes;
}

// The manifest of archive with entries (as MakeZip found them) and the given
// patch lines; "billing" gets mode 755, the others none.
inline std::string ManifestText(const std::string& archive, const std::vector<ZipEntry>& entries,
                                const std::vector<std::string>& patchLines) {
  std::string text = "MERVO-MANIFEST 1\narchive " + std::to_string(archive.size()) + " " +
                     Sha256Hex(archive) + "\n";
  for (const ZipEntry& e : entries) {
    text += "entry " + e.name + " " + std::to_string(e.content.size()) + " " +
            Sha256Hex(e.content) + " " + std::to_string(e.headerOffset) + " " +
            std::to_string(e.dataOffset) + " " + std::to_string(e.compressedSize) + " " +
            std::to_string(e.method) + " " + (e.name == "billing" ? "755" : "-") + "\n";
  }
  for (const std::string& line : patchLines) text += line + "\n";
  return text;
}

}  // namespace mervo::test
