// Delivery in pieces: the zip layout reader, the manifest of an archive built
// here with libzip, zstd patches applied with the old file as prefix, the
// history of K versions, a release replaced while the worker runs, and the
// servlets and configuration element that hand them out.
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/support/tempdir/temp_dir.h"
#include "tests/unit/refserver/zip_fixture.h"
#include "tools/update-server/delta_release.h"
#include "tools/update-server/release.h"
#include "tools/update-server/servlets.h"
#include "tools/update-server/zip_layout.h"
#include "tools/update-server/zstd_patch.h"

namespace mervo::refserver {
namespace {

// Splits manifest text into lines and each line into its whitespace-separated words. An empty line
// still adds an empty vector, so indices stay aligned with the text's lines: lines[0] is the
// header and lines[1] is the archive line.
std::vector<std::vector<std::string>> ManifestLines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> words;
    std::istringstream w(line);
    for (std::string word; w >> word;) words.push_back(word);
    lines.push_back(words);
  }
  return lines;
}

// std::stoull throws on a field that is not a number, so a malformed offset fails the test instead
// of being read as zero.
std::uint64_t Number(const std::string& text) {
  return std::stoull(text);
}

// Reads a little-endian 16-bit value at offset at without bounds checks, so callers first assert
// that at + 1 lies inside b. For example, bytes 0x1E 0x00 give 30.
std::uint16_t Le16(const std::string& b, std::uint64_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// The content of stored bytes, inflated as raw deflate for method 8.
std::string Content(std::string_view stored, int method) {
  // Method 0 (stored) returns the bytes as they are; every other method is inflated as deflate.
  if (method == 0) return std::string(stored);
  z_stream z{};
  // A negative window size selects raw deflate with no zlib header, which is how zip entries hold
  // deflated data.
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  std::string out;
  std::string buffer(65536, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  z.avail_in = static_cast<uInt>(stored.size());
  int status = Z_OK;
  // Inflates into the 64 KiB buffer round after round, appending what each round produced, until
  // inflate reports anything other than Z_OK.
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - z.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END);
  // Leftover input means the compressed size named in the manifest is longer than the stream,
  // which would make a launcher read the wrong span.
  EXPECT_EQ(z.avail_in, 0u) << "the stored size runs past the deflate stream's end";
  inflateEnd(&z);
  return out;
}

// Applies patch with libzstd as a launcher does: base as raw prefix, a window
// of at most 2^27 bytes.
std::string ApplyWithZstd(const std::string& base, const std::string& patch) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  // Caps the window at 2^27 bytes, so a frame that declares a larger window is refused here as a
  // launcher would refuse it.
  EXPECT_FALSE(ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 27)));
  // The prefix is consumed by the next frame only, and base must stay alive until decompression
  // ends; it does, because it is the caller's argument.
  EXPECT_FALSE(ZSTD_isError(ZSTD_DCtx_refPrefix(d, base.data(), base.size())));
  std::string out;
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{patch.data(), patch.size(), 0};
  // Starts nonzero to enter the loop; ZSTD_decompressStream returns 0 once the frame is fully
  // decoded and flushed.
  std::size_t left = 1;
  while (left != 0) {
    ZSTD_outBuffer to{buffer.data(), buffer.size(), 0};
    left = ZSTD_decompressStream(d, &to, &in);
    if (ZSTD_isError(left)) {
      ADD_FAILURE() << ZSTD_getErrorName(left);
      break;
    }
    out.append(buffer.data(), to.pos);
    // Breaks when no output was made and all input is used, which happens on a truncated patch;
    // left is then still nonzero and the check below reports it.
    if (to.pos == 0 && in.pos == in.size) break;
  }
  EXPECT_EQ(left, 0u) << "the frame did not end";
  ZSTD_freeDCtx(d);
  return out;
}

TEST(ZipLayout, ManifestOfAnArchivePointsAtItsRealBytes) {
  TempDir dir;
  const std::string program = Noise(100000, 1);
  const std::string text(5000, 't');
  const std::string archive = MakeZip(dir, "a.zip",
                                      {
                                          {"bin/Mervo.exe", program, 0100755},
                                          {"docs/", "", 040755, true, true},
                                          {"readme.txt", "read me\n", kNoMode, false},
                                          {"a/dup.txt", "first", 0100644},
                                          {"link", "Mervo.exe", 0120777},
                                          {"x/..", "dots", 0100644},
                                          {"odd name%.txt", text, 0100600},
                                          {"b\\dup.txt", "second", 0100640, false},
                                          {"empty.dat", "", 0100644},
                                      });
  ArchiveListing listing;
  std::string error;
  ASSERT_TRUE(ListArchive(dir.path() / "a.zip", &listing, &error)) << error;
  // Each entry line has nine words: entry, encoded name, size, SHA-256, local header offset, data
  // offset, compressed size, method and mode. The encoded name is the last path part with space
  // and percent escaped, and "-" stands for an unknown mode.
  const auto lines = ManifestLines(FormatDeltaManifest(listing, {}));

  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], (std::vector<std::string>{"MERVO-MANIFEST", "1"}));
  EXPECT_EQ(lines[1], (std::vector<std::string>{"archive", std::to_string(archive.size()),
                                                Sha256Hex(archive)}));
  // Folders, links and ".." are left out; of the two dup.txt the later one
  // stays, in its own place.
  const struct {
    const char* encoded;
    const char* raw;
    std::string content;
    const char* mode;
  } expected[] = {
      {"Mervo.exe", "bin/Mervo.exe", program, "755"},
      {"readme.txt", "readme.txt", "read me\n", "-"},
      {"odd%20name%25.txt", "odd name%.txt", text, "600"},
      {"dup.txt", "b\\dup.txt", "second", "640"},
      {"empty.dat", "empty.dat", "", "644"},
  };
  ASSERT_EQ(lines.size(), 2 + std::size(expected)) << FormatDeltaManifest(listing, {});
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    const auto& w = lines[2 + i];
    ASSERT_EQ(w.size(), 9u);
    EXPECT_EQ(w[0], "entry");
    EXPECT_EQ(w[1], e.encoded);
    EXPECT_EQ(w[2], std::to_string(e.content.size())) << e.raw;
    EXPECT_EQ(w[3], Sha256Hex(e.content)) << e.raw;
    EXPECT_EQ(w[8], e.mode) << e.raw;
    // The header offset names a real local header of this entry, and the
    // data offset follows it.
    const std::uint64_t header = Number(w[4]), data = Number(w[5]), csize = Number(w[6]);
    // 30 is the fixed length of a zip local header, so this checks that the name length at +26 and
    // the extra length at +28 can be read.
    ASSERT_LT(header + 30, archive.size());
    EXPECT_EQ(archive.substr(header, 4), std::string("PK\3\4", 4)) << e.raw;
    const std::uint16_t nameLength = Le16(archive, header + 26);
    EXPECT_EQ(archive.substr(header + 30, nameLength), e.raw);
    // The data starts after the fixed header, the name and the local extra field. For example,
    // header 0 with "readme.txt" (10 bytes) and no extra gives data offset 40.
    EXPECT_EQ(data, header + 30 + nameLength + Le16(archive, header + 28)) << e.raw;
    // Offset 8 of the local header holds the compression method, which must match the manifest's
    // method word.
    EXPECT_EQ(std::to_string(Le16(archive, header + 8)), w[7]) << e.raw;
    ASSERT_LE(data + csize, archive.size());
    const std::string content =
        Content(std::string_view(archive).substr(data, csize), std::stoi(w[7]));
    EXPECT_EQ(content, e.content) << e.raw;
  }
  // lines[2] is Mervo.exe and lines[3] is readme.txt, in archive order.
  EXPECT_EQ(lines[2][7], "8");  // the program is deflated; readme.txt is stored
  EXPECT_EQ(lines[3][7], "0");
}

// One stored entry "a.txt" = "hello", written with zip64 records throughout:
// sizes and offset in the central header's extra field, the entry count and
// directory place in the zip64 end record.
std::string Zip64Archive() {
  // Builds the archive byte by byte; u16, u32 and u64 append little-endian values to z.
  std::string z;
  const auto u16 = [&z](unsigned v) {
    z += static_cast<char>(v & 0xFF);
    z += static_cast<char>(v >> 8 & 0xFF);
  };
  const auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const auto u64 = [&](std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  };
  const std::uint32_t crc =
      static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("hello"), 5));
  // Local header: signature, version needed 45 (zip64), no flags, method 0 (stored), zero time and
  // date, CRC, then compressed and uncompressed size 5.
  u32(0x04034b50), u16(45), u16(0), u16(0), u16(0), u16(0), u32(crc), u32(5), u32(5);
  // The local header has an extra field of its own (a time stamp) that the
  // central one lacks: the data begins after it.
  u16(5), u16(9), z += "a.txt", u16(0x5455), u16(5), z += std::string(5, '\1'), z += "hello";
  const std::uint64_t directory = z.size();
  // Central header: made-by 0x031E has high byte 3 (Unix), which the test reads back as
  // madeBySystem, followed by version needed 45.
  u32(0x02014b50), u16(0x031E), u16(45), u16(0), u16(0), u16(0), u16(0), u32(crc);
  // Both sizes are 0xFFFFFFFF, so they must be taken from the zip64 extra field. The extra length
  // is 28, that is 4 + 24.
  u32(0xFFFFFFFF), u32(0xFFFFFFFF), u16(5), u16(28), u16(0), u16(0), u16(0);
  // External attributes hold the Unix mode 0100755 in their upper 16 bits. The local header offset
  // 0xFFFFFFFF is also deferred to the zip64 field.
  u32(0100755u << 16), u32(0xFFFFFFFF), z += "a.txt";
  // Zip64 extra field id 1 with 24 bytes: uncompressed size 5, compressed size 5 and local header
  // offset 0.
  u16(1), u16(24), u64(5), u64(5), u64(0);
  const std::uint64_t end64 = z.size();
  // Zip64 end record: its size 44 counts the bytes after the signature and size fields, followed
  // by the version numbers, disk 0 and one entry on this disk and in total.
  u32(0x06064b50), u64(44), u16(45), u16(45), u32(0), u32(0), u64(1), u64(1);
  u64(end64 - directory), u64(directory);
  // The locator points at the zip64 end record on disk 0, out of 1 disk in total.
  u32(0x07064b50), u32(0), u64(end64), u32(1);
  // The classic end record has its counts and directory place set to the all-ones value, so a
  // reader has to follow the locator; a zero-length comment closes the file.
  u32(0x06054b50), u16(0), u16(0), u16(0xFFFF), u16(0xFFFF), u32(0xFFFFFFFF), u32(0xFFFFFFFF);
  u16(0);
  return z;
}

TEST(ZipLayout, ReadsZip64AndRefusesWhatIsNotOnePlainArchive) {
  TempDir dir;
  const std::string good =
      MakeZip(dir, "g.zip", {{"one.txt", "one", 0100644, false}, {"two.txt", "two"}});
  // Runs ReadZipLayout over bytes in memory. The reader never fails and returns empty or clamped
  // data past the end, so each refusal below must come from the layout checks themselves.
  const auto layoutOf = [](const std::string& bytes, std::vector<ZipEntryLayout>* entries,
                           std::string* error) {
    return ReadZipLayout(
        bytes.size(),
        [&bytes](std::uint64_t offset, std::size_t length, std::string* out) {
          *out = offset < bytes.size() ? bytes.substr(offset, length) : std::string();
          return true;
        },
        entries, error);
  };
  std::vector<ZipEntryLayout> entries;
  std::string error;
  const std::string zip64 = Zip64Archive();
  ASSERT_TRUE(layoutOf(zip64, &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].size, 5u);
  EXPECT_EQ(entries[0].dataOffset, 44u);
  EXPECT_EQ(zip64.substr(entries[0].dataOffset, entries[0].compressedSize), "hello");
  EXPECT_EQ(entries[0].madeBySystem, 3);
  EXPECT_EQ(entries[0].externalAttributes >> 16, 0100755u);

  ASSERT_TRUE(layoutOf(good, &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 2u);
  // The local header offset of two.txt; changed() overwrites bytes relative to it, or relative to
  // the end record.
  const std::uint64_t second = entries[1].headerOffset;
  // Returns a copy of the good archive with bytes written at at, so each case damages exactly one
  // field.
  const auto changed = [&good](std::uint64_t at, const std::string& bytes) {
    std::string copy = good;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  const struct {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "too short for a zip archive"},
      {"cut short", good.substr(0, good.size() - 1), "no end of central directory record"},
      {"trailing bytes", good + "x", "no end of central directory record"},
      {"no local header", changed(second, "PK\1\1"), "no local header for two.txt"},
      {"another local name", changed(second + 30, "TWO"),
       "the local header of two.txt differs from the central directory"},
      {"another local method", changed(second + 8, std::string("\x09", 1)),
       "the local header of two.txt differs from the central directory"},
      {"directory beyond its end", changed(good.size() - 6, std::string("\xFF\xFF\x00\x00", 4)),
       "the central directory does not lie before its end record"},
      {"several disks", changed(good.size() - 18, std::string("\x01", 1)),
       "an archive spanning several disks"},
      {"zip64 without locator", changed(good.size() - 6, std::string("\xFF\xFF\xFF\xFF", 4)),
       "no zip64 end record locator"},
  };
  for (const auto& c : cases) {
    entries.assign(1, ZipEntryLayout{});
    EXPECT_FALSE(layoutOf(c.bytes, &entries, &error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_TRUE(entries.empty()) << c.what;
  }
}

TEST(ZipLayout, ArchivesTheInstallerCannotTakeHaveNoListing) {
  TempDir dir;
  MakeZip(dir, "bz.zip", {{"a.txt", "abc"}});
  // Method 12 (bzip2) written into both headers of an otherwise good archive.
  std::string bytes = dir.Read("bz.zip");
  // Byte 8 is the method field of the first local header, and the central header keeps its method
  // at +10; both must agree, or the header mismatch would be reported instead.
  bytes[8] = 12;
  const std::size_t central = bytes.find(std::string("PK\1\2", 4));
  bytes[central + 10] = 12;
  dir.Write("bz.zip", bytes);
  dir.Write("junk.zip", "not an archive at all, just some text");
  std::string damaged =
      MakeZip(dir, "bad.zip", {{"a.txt", std::string(1000, 'a'), 0100644, false}});
  // The entry is stored, so a byte changed in the middle of the 1000 'a's changes the data without
  // breaking the zip structure, and only the CRC check can catch it.
  damaged[damaged.find(std::string(1000, 'a')) + 500] = 'b';  // the CRC no longer matches
  dir.Write("bad.zip", damaged);
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"bz.zip", "entry a.txt is compressed with method 12"},
      {"junk.zip", "no end of central directory record"},
      {"bad.zip", "entry a.txt: CRC does not match"},
  };
  for (const auto& c : cases) {
    ArchiveListing listing;
    std::string error;
    EXPECT_FALSE(ListArchive(dir.path() / c.file, &listing, &error)) << c.file;
    EXPECT_EQ(error, c.error) << c.file;
  }
}

TEST(ZstdPatch, WindowCoversBaseAndTargetUpTo2Pow27) {
  const struct {
    std::uint64_t base, target;
    std::optional<int> log;
  } cases[] = {
      {0, 0, 10},
      {600, 400, 10},
      {600, 500, 11},
      {20 << 20, 21 << 20, 26},
      {kMaxPatchFile, kMaxPatchFile, 27},
      {kMaxPatchFile + 1, 10, std::nullopt},
      {10, kMaxPatchFile + 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PatchWindowLog(c.base, c.target), c.log) << c.base << " " << c.target;
  }
}

TEST(ZstdPatch, ARebuiltProgramPatchesToAFractionAndAppliesWithTheOldFileAsPrefix) {
  const std::string before = Noise(1 << 20, 7);
  const std::string after = Rebuilt(before, 8);
  std::string error;
  // Level 19 is zstd's high compression setting, against level 3 in the store tests.
  const std::optional<std::string> patch = MakePatch(before, after, 19, &error);
  ASSERT_TRUE(patch) << error;
  // The patch must be under 2% of the 1 MiB target.
  EXPECT_LT(patch->size(), after.size() / 50) << "a 1 MiB program with 40 small changes";
  EXPECT_EQ(ApplyWithZstd(before, *patch), after);
  // Against any other base the frame does not give the target.
  std::string wrong = before;
  wrong[1000] ^= 1;
  std::string out;
  // With one bit of the base changed, ApplyPatch may fail or may give other bytes; either result
  // passes, as long as it does not give the target.
  EXPECT_FALSE(ApplyPatch(wrong, *patch, after.size(), &out, &error) && out == after);
  // The output limit is one byte below the true size, so applying must stop with the limit error.
  EXPECT_FALSE(ApplyPatch(before, *patch, after.size() - 1, &out, &error));
  EXPECT_EQ(error, "the patch gives more bytes than allowed");
}

// A release directory served by UpdateService with a DeltaStore over it.
class DeltaStoreTest : public ::testing::Test {
 protected:
  DeltaStoreTest() {
    // Registers partner DEMO01, the mitraID that Form sends, so the servlet tests get past the
    // partner check.
    dir_.Write("partners.ini", "[DEMO01]\nname=Toko\naddress=Jl\ntid=T1\nmid=M1\ninvno=I1\n");
    program_ = Noise(200000, 11);
  }

  // Version n of the main archive: Mervo.exe rebuilt n - 1 times, notes.txt
  // new text each time, readme.txt never changed. Published by replacing
  // release.ini; the REPORT module stays the same.
  std::string Publish(int n, const std::string& extraIni = {}) {
    // Rebuilt uses seeds 101 through 100 + n - 1, so version n is version n - 1 plus one more
    // rebuild; programs_ keeps each version's program as a patch base for later checks.
    std::string program = program_;
    for (int i = 1; i < n; ++i) program = Rebuilt(program, static_cast<unsigned>(100 + i));
    programs_[n] = program;
    const std::string file = "main-" + std::to_string(n) + ".zip";
    const std::string bytes =
        MakeZip(dir_, file,
                {{"Mervo.exe", program, 0100755},
                 {"notes.txt", Noise(300, static_cast<unsigned>(n)), 0100644, false},
                 {"readme.txt", "read me\n", 0100644}});
    // report.zip is made only when reading it gives nothing, so REPORT keeps the same bytes and
    // digest in every version.
    if (dir_.Read("report.zip").empty()) MakeZip(dir_, "report.zip", {{"r.txt", "report"}});
    dir_.Write("release.ini.new", "[MAIN]\nfile=" + file + "\nversion=" + std::to_string(n) +
                                      ".0\n" + extraIni +
                                      "\n[REPORT]\nname=Laporan\nfile=report.zip\nversion=1\n");
    // Renaming over release.ini replaces it in one step, so a worker thread that reads it during a
    // test sees either the old release or the new one.
    std::filesystem::rename(dir_.path() / "release.ini.new", dir_.path() / "release.ini");
    return bytes;
  }

  DeltaSettings Settings(int keep = 3) {
    DeltaSettings s;
    s.root = dir_.path();
    s.keepVersions = keep;
    // A lower level keeps the test quick; the checks only need patches under a tenth of the
    // program.
    s.level = 3;  // quick; the patches are still far below the entries' size
    // The store may log from its worker thread while the test calls Log(), so both take logMutex_.
    // The lambda captures this, so a store must not outlive the fixture.
    s.log = [this](const std::string& line) {
      const std::lock_guard<std::mutex> lock(logMutex_);
      log_ += line + "\n";
    };
    return s;
  }

  std::string Log() {
    const std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

  // Keeps only the patch lines. Their words are used as [1] entry name, [2] base SHA-256, [3]
  // patch size and [4] patch SHA-256, which is also the key in ReadyManifest::patches.
  static std::vector<std::vector<std::string>> Patches(const std::string& text) {
    std::vector<std::vector<std::string>> patches;
    for (auto& line : ManifestLines(text)) {
      if (!line.empty() && line[0] == "patch") patches.push_back(line);
    }
    return patches;
  }

  static std::string EntrySha(const std::string& text, const std::string& name) {
    for (auto& line : ManifestLines(text)) {
      // Word 3 of an entry line is the SHA-256 of the entry's content; "(none)" makes a missing
      // entry show up in a failed comparison.
      if (line.size() > 3 && line[0] == "entry" && line[1] == name) return line[3];
    }
    return "(none)";
  }

  static std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  TempDir dir_;
  std::string program_;
  std::map<int, std::string> programs_;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(DeltaStoreTest, KeepsTheLastKVersionsWithPatchesFromEachEarlierOne) {
  DeltaStore store(Settings(3));
  std::map<int, std::string> archives;
  std::map<int, std::shared_ptr<const ReadyManifest>> manifests;
  for (int n = 1; n <= 4; ++n) {
    archives[n] = Publish(n);
    store.Refresh();
    // An empty module id selects the main archive; each version is looked up by its own archive's
    // digest.
    manifests[n] = store.Find("", Sha256Hex(archives[n]));
    ASSERT_NE(manifests[n], nullptr) << n << "\n" << Log();
  }
  EXPECT_EQ(store.Find("", Sha256Hex(archives[3])), nullptr) << "only the current archive";

  // Version 4: patches for Mervo.exe from 3 and 2 (1 is no longer kept);
  // none for the unchanged readme.txt, none for notes.txt (new noise: a
  // patch would be no smaller than the entry).
  const std::string& text = manifests[4]->text;
  const auto patches = Patches(text);
  ASSERT_EQ(patches.size(), 2u) << text;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    // i = 0 is the patch from version 3 and i = 1 the one from version 2.
    const int from = 3 - static_cast<int>(i);
    EXPECT_EQ(patches[i][1], "Mervo.exe");
    EXPECT_EQ(patches[i][2], Sha256Hex(programs_[from])) << "newest base first";
    const auto file = manifests[4]->patches.find(patches[i][4]);
    ASSERT_NE(file, manifests[4]->patches.end());
    const std::string patch = ReadAll(file->second);
    EXPECT_EQ(std::to_string(patch.size()), patches[i][3]);
    EXPECT_EQ(Sha256Hex(patch), patches[i][4]);
    EXPECT_LT(patch.size(), programs_[4].size() / 10);
    EXPECT_EQ(ApplyWithZstd(programs_[from], patch), programs_[4]) << "from " << from;
  }
  EXPECT_EQ(EntrySha(text, "Mervo.exe"), Sha256Hex(programs_[4]));

  // The history holds the last three archives, oldest first, and only the
  // patches the current manifest uses (and the refusals for notes.txt).
  const std::filesystem::path main = dir_.path() / "history" / "main";
  EXPECT_EQ(ReadAll(main / "versions"), Sha256Hex(archives[2]) + "\n" + Sha256Hex(archives[3]) +
                                            "\n" + Sha256Hex(archives[4]) + "\n");
  std::set<std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(main)) {
    files.insert(f.path().filename().string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"versions", "patches", Sha256Hex(archives[2]) + ".zip",
                                          Sha256Hex(archives[3]) + ".zip",
                                          Sha256Hex(archives[4]) + ".zip"}));
  // Files without .zst are the recorded refusals: notes.txt from versions 2 and 3, which gives two
  // of each kind.
  std::size_t zst = 0, none = 0;
  for (const auto& f : std::filesystem::directory_iterator(main / "patches")) {
    (f.path().extension() == ".zst" ? zst : none) += 1;
  }
  EXPECT_EQ(zst, 2u);
  EXPECT_EQ(none, 2u);

  // A new server over the same history has the same manifest ready at once,
  // from the patches on disk, without making any.
  DeltaStore again(Settings(3));
  // false only reads the history, so the manifest must come entirely from the patch files already
  // on disk.
  again.Refresh(/*computePatches=*/false);
  const auto reread = again.Find("", Sha256Hex(archives[4]));
  ASSERT_NE(reread, nullptr) << Log();
  EXPECT_EQ(reread->text, text);
  // Searches for "made now" only after the last log line about version 4.0, that is, in what the
  // second store logged.
  EXPECT_EQ(Log().find("made now", Log().rfind("delta: main 4.0")), std::string::npos) << Log();

  // Without the patches on disk a start publishes nothing for the record
  // until a later run may make them; then the same manifest.
  std::filesystem::remove_all(main / "patches");
  DeltaStore fresh(Settings(3));
  fresh.Refresh(/*computePatches=*/false);
  EXPECT_EQ(fresh.Find("", Sha256Hex(archives[4])), nullptr);
  // REPORT never changed, so its manifest needs no patch and is ready even without computing any.
  EXPECT_NE(fresh.Find("REPORT", Sha256Hex(dir_.Read("report.zip"))), nullptr);
  fresh.Refresh();
  const auto remade = fresh.Find("", Sha256Hex(archives[4]));
  ASSERT_NE(remade, nullptr) << Log();
  // Patches made again give byte-identical manifest text.
  EXPECT_EQ(remade->text, text);
}

TEST_F(DeltaStoreTest, ANewReleaseWhileTheWorkerRunsGetsAManifest) {
  const std::string first = Publish(1);
  DeltaStore store(Settings());
  store.Refresh(/*computePatches=*/false);
  // Version 1 has no earlier version to patch from, so its manifest needs no patch work.
  ASSERT_NE(store.Find("", Sha256Hex(first)), nullptr) << "no patch needed: ready at start";
  // Starts the background worker with a 20 ms period; version 2 is published while it runs.
  store.Start(std::chrono::milliseconds(20));
  const std::string second = Publish(2);
  std::shared_ptr<const ReadyManifest> ready;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls for up to 60 s; the manifest appears once the worker has seen the new release.ini and
  // made the patch from version 1.
  while (ready == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ready = store.Find("", Sha256Hex(second));
  }
  store.Stop();
  ASSERT_NE(ready, nullptr) << Log();
  const auto patches = Patches(ready->text);
  ASSERT_EQ(patches.size(), 1u) << ready->text;
  EXPECT_EQ(patches[0][2], Sha256Hex(programs_[1]));
  // Three entries: Mervo.exe, notes.txt and readme.txt; only Mervo.exe gets a patch.
  EXPECT_NE(Log().find("delta: main 2.0: manifest ready (3 entries, 1 patch, "), std::string::npos)
      << Log();
}

TEST_F(DeltaStoreTest, AnEarlierArchivePublishedAgainIsTheNewestVersion) {
  DeltaStore store(Settings(3));
  const std::string first = Publish(1);
  store.Refresh();
  const std::string second = Publish(2);
  store.Refresh();
  // Back to version 1: release.ini names its archive again.
  dir_.Write("release.ini",
             "[MAIN]\nfile=main-1.zip\nversion=1.0\n\n[REPORT]\nname=Laporan\n"
             "file=report.zip\nversion=1\n");
  store.Refresh();
  const auto ready = store.Find("", Sha256Hex(first));
  ASSERT_NE(ready, nullptr) << Log();
  // Version 1 moves to the end of the history as the newest, after version 2 and not before it.
  EXPECT_EQ(ReadAll(dir_.path() / "history" / "main" / "versions"),
            Sha256Hex(second) + "\n" + Sha256Hex(first) + "\n");
  const auto patches = Patches(ready->text);
  ASSERT_EQ(patches.size(), 1u) << ready->text;
  EXPECT_EQ(patches[0][2], Sha256Hex(programs_[2]));
  // The patch runs backwards, from version 2's program to version 1's.
  EXPECT_EQ(ApplyWithZstd(programs_[2], ReadAll(ready->patches.at(patches[0][4]))), programs_[1]);
}

// What a launcher sends, for record fileId.
FormValues Form(const std::string& fileId, const std::string& more = {}) {
  // An empty fileId means the main archive. more is appended as it stands, so it must begin with
  // "&".
  return FormValues::Parse("regID=G&mitraID=DEMO01&version=1.6.6&fileid=" + fileId + more);
}

TEST_F(DeltaStoreTest, ServletsAndTheConfigurationHandOutOnlyTheCurrentManifest) {
  Publish(1);
  auto store = std::make_shared<DeltaStore>(Settings());
  // A fixed date keeps the configuration bodies of the two services comparable.
  const auto today = [] { return std::string("05/12/2026"); };
  const UpdateService plain(dir_.path(), Drills{}, today);
  const UpdateService service(dir_.path(), Drills{}, today, store);
  // Before the store looked at the release: as a server without manifests.
  EXPECT_EQ(service.FileConfig(Form("")).body, plain.FileConfig(Form("")).body);
  EXPECT_EQ(service.FileManifest(Form("")).status, 404);
  store->Refresh();  // version 1 goes into the history

  const std::string archive = Publish(2);
  store->Refresh();
  const Reply config = service.FileConfig(Form(""));
  ASSERT_EQ(config.status, 200);
  const auto ready = store->Find("", Sha256Hex(archive));
  ASSERT_NE(ready, nullptr) << Log();
  // The element gives the SHA-256 and byte size of the manifest text, so a launcher can check what
  // FileManifest returns.
  const std::string element = "    <manifest><sha256>" + ready->sha256 + "</sha256><size>" +
                              std::to_string(ready->text.size()) + "</size></manifest>\n";
  // The last child of appmain; the module has its own; every other element
  // as without manifests.
  EXPECT_NE(config.body.find("</hash>\n" + element + "  </appmain>\n"), std::string::npos)
      << config.body;
  const std::size_t module = config.body.find("<appmodule>");
  const std::size_t moduleElement = config.body.find("    <manifest>", module);
  ASSERT_NE(moduleElement, std::string::npos) << config.body;
  // The module's manifest element must be its last line, directly before the module's closing tag.
  EXPECT_EQ(config.body.find("\n", moduleElement) + 1,
            config.body.find("  </appmodule>\n", module));
  std::string stripped;
  std::istringstream lines(config.body);
  for (std::string line; std::getline(lines, line);) {
    // Dropping every manifest line must give back exactly the document of the server without a
    // store.
    if (line.rfind("    <manifest>", 0) != 0) stripped += line + "\n";
  }
  EXPECT_EQ(stripped, plain.FileConfig(Form("")).body);

  Reply r = service.FileManifest(Form(""));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/octet-stream");
  EXPECT_EQ(r.body, ready->text);
  EXPECT_EQ(Sha256Hex(r.body), ready->sha256);
  EXPECT_EQ(service.FileManifest(Form("REPORT")).status, 200);

  const auto patches = Patches(ready->text);
  ASSERT_EQ(patches.size(), 1u);
  const std::string oldPatch = patches[0][4];
  r = service.FilePatch(Form("", "&patch=" + oldPatch));
  EXPECT_EQ(r.status, 200);
  ASSERT_NE(r.file, nullptr);
  // FilePatch replies with a file, an offset and a length instead of a body; the test reads that
  // span itself.
  std::string bytes(r.fileLength, '\0');
  EXPECT_EQ(r.file->ReadAt(r.fileOffset, bytes.data(), bytes.size()),
            static_cast<long long>(bytes.size()));
  EXPECT_EQ(ApplyWithZstd(programs_[1], bytes), programs_[2]);

  // Version 3: the patch of version 2's manifest is no longer handed out.
  Publish(3);
  store->Refresh();
  const struct {
    FormValues form;
    int status;
    const char* body;
  } refusals[] = {
      {Form("", "&patch=" + oldPatch), 404, "No such patch for this file\r\n"},
      {Form("", "&patch="), 404, "No such patch for this file\r\n"},
      {Form("REPORT", "&patch=" + oldPatch), 404, "No such patch for this file\r\n"},
      {Form("NOPE", "&patch=" + oldPatch), 404, "Unknown file ID \"NOPE\"\r\n"},
      {FormValues::Parse("regID=G&mitraID=NOPE&patch=" + oldPatch), 250,
       "Mitra ID \"NOPE\" tidak terdaftar.\r\n"},
  };
  for (const auto& c : refusals) {
    r = service.FilePatch(c.form);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.file, nullptr);
  }
  EXPECT_EQ(service.FileManifest(Form("NOPE")).status, 404);
  // The main manifest now describes version 3, so its text differs from version 2's.
  EXPECT_NE(service.FileManifest(Form("")).body, ready->text);
}

TEST_F(DeltaStoreTest, NoManifestWhereTheLauncherWouldRefuseIt) {
  // A main archive whose declared digest is not its own (a swapped archive),
  // and a module that is no zip: neither gets a manifest; the rest of the
  // document is as without them.
  Publish(1, "hash=sha256:" + std::string(64, '0') + "\n");
  dir_.Write("report.zip", "not a zip archive, only a line of text that is long enough");
  auto store = std::make_shared<DeltaStore>(Settings());
  store->Refresh();
  const auto today = [] { return std::string("05/12/2026"); };
  const UpdateService service(dir_.path(), Drills{}, today, store);
  const UpdateService plain(dir_.path(), Drills{}, today);
  EXPECT_EQ(service.FileConfig(Form("")).body, plain.FileConfig(Form("")).body);
  EXPECT_EQ(service.FileManifest(Form("")).status, 404);
  const Reply r = service.FileManifest(Form("REPORT"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "No manifest for this file\r\n");
  // The module's refusal is logged with the zip reader's error, and FileManifest answers with a
  // 404.
  EXPECT_NE(Log().find("delta: REPORT 1: no manifest: no end of central directory record\n"),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace mervo::refserver
