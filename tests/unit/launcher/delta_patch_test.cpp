// Delta pieces: zstd patches made here with the old file as raw prefix and
// applied to the installed file; entries of a zip made here, stored and
// deflated, inflated from their byte ranges; and what must be refused on the
// way (a wrong base, a cut or damaged piece, a result beyond its cap).
#include "launcher/delta_patch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zstd.h>

#include <cstring>
#include <random>

#include "launcher/delta_range.h"
#include "launcher/sha256.h"
#include "tests/support/tempdir/temp_dir.h"
#include "tests/unit/launcher/delta_fixture.h"

namespace mervo {
namespace {

using test::MakePatch;
using test::MakeZip;
using test::ProgramLike;
using test::Rebuilt;
using test::TTempDir;
using test::ZipEntry;

// Fixture that owns a temporary directory with one "base" and one "out" file. It keeps their
// descriptors in members so that TearDown closes whatever is still open.
class DeltaPieces : public ::testing::Test {
 public:
  // A file holding bytes, open for reading.
  int BaseFile(const std::string& bytes) {
    dir_.Write("base", bytes);
    // An earlier descriptor is not closed here, so the loops below close baseFd_ and set it to -1
    // before calling BaseFile again.
    baseFd_ = ::open(dir_.File("base").c_str(), O_RDONLY | O_CLOEXEC);
    return baseFd_;
  }
  // A fresh output file.
  int Output() {
    // The previous output descriptor is closed, and O_TRUNC empties the file, so each case starts
    // from an empty result and only one output descriptor stays open.
    if (outFd_ >= 0) ::close(outFd_);
    outFd_ = ::open(dir_.File("out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return outFd_;
  }
  // Reads by path, so it sees whatever was written through outFd_.
  std::string Written() { return dir_.Read("out"); }
  void TearDown() override {
    if (baseFd_ >= 0) ::close(baseFd_);
    if (outFd_ >= 0) ::close(outFd_);
  }

 protected:
  TTempDir dir_;
  int baseFd_ = -1;
  int outFd_ = -1;
};

TEST_F(DeltaPieces, PatchesRoundTrip) {
  const std::string program = ProgramLike(1 << 20, 1);
  const struct {
    const char* what;
    std::string base;
    std::string target;
  } cases[] = {
      {"rebuilt program", program, Rebuilt(program, 2)},
      {"from an empty file", "", "new content\n"},
      {"to an empty file", "old content\n", ""},
      {"unchanged", program.substr(0, 4096), program.substr(0, 4096)},
  };
  for (const auto& c : cases) {
    const std::string patch = MakePatch(c.base, c.target);
    // Whole, and in 7-byte pieces as a slow line would hand them over.
    for (const std::size_t piece : {patch.size() + 1, std::size_t{7}}) {
      // The cap is the target's exact size, so a correct result must fit exactly.
      TPatchApplier applier(BaseFile(c.base), Output(), c.target.size());
      bool fed = true;
      for (std::size_t at = 0; at < patch.size() && fed; at += piece)
        fed = applier.Feed(std::string_view(patch).substr(at, piece));
      TPieceResult result;
      ASSERT_TRUE(fed && applier.Finish(result)) << c.what << ": " << applier.Reason();
      EXPECT_EQ(result.size, c.target.size()) << c.what;
      EXPECT_EQ(result.sha256, Sha256Hex(c.target)) << c.what;
      // Compared with == so that a failure does not print megabyte-long strings.
      EXPECT_TRUE(Written() == c.target) << c.what;
      ::close(baseFd_);
      baseFd_ = -1;
    }
  }
  // The prefix is what makes the patch small: about 1 % changed moves far
  // less than the file compressed on its own.
  const std::string rebuilt = Rebuilt(program, 2);
  // Compressing against the old program must give a patch under a quarter of the size of the
  // rebuilt program compressed alone.
  EXPECT_LT(MakePatch(program, rebuilt).size() * 4, MakePatch("", rebuilt).size());
}

TEST_F(DeltaPieces, PatchAgainstAWrongBaseNeverGivesTheTarget) {
  const std::string base = ProgramLike(200000, 3);
  const std::string target = Rebuilt(base, 4);
  const std::string patch = MakePatch(base, target);
  // Three wrong bases: another rebuild of the same program, the base cut to 150000 bytes, and no
  // base at all.
  for (const std::string& wrong : {Rebuilt(base, 5), base.substr(0, 150000), std::string()}) {
    TPieceResult result;
    std::string reason;
    const bool ok = ApplyPatch(BaseFile(wrong), patch, Output(), target.size(), result, reason);
    // Either the decoder notices, or the result's digest differs.
    if (ok) {
      EXPECT_NE(result.sha256, Sha256Hex(target));
    } else {
      EXPECT_FALSE(reason.empty());
    }
    // Whatever the outcome, no more than the cap, target.size(), may reach the output.
    EXPECT_LE(Written().size(), target.size());
    ::close(baseFd_);
    baseFd_ = -1;
  }
}

TEST_F(DeltaPieces, RefusedPatches) {
  const std::string base = ProgramLike(300000, 6);
  const std::string target = Rebuilt(base, 7);
  const std::string patch = MakePatch(base, target);
  // Made in streamed mode, so the frame does not declare its result's size; the cap must then be
  // enforced while decoding.
  const std::string unsized = MakePatch(base, target, 0, true);
  const std::string big = ProgramLike(64 * 1024, 8);
  const struct {
    const char* what;
    std::string patch;
    std::uint64_t cap;
    std::string reason;  // a prefix of the reason
  } cases[] = {
      {"empty", "", target.size(), "the patch ends early"},
      {"cut in its header", patch.substr(0, 3), target.size(), "the patch ends early"},
      {"cut after its header", patch.substr(0, 40), target.size(), "the patch ends early"},
      {"cut before its end", patch.substr(0, patch.size() - 1), target.size(),
       "the patch ends early"},
      {"bytes after the frame", patch + "x", target.size(), "bytes after the end of the patch"},
      {"not zstd", "PK\x03\x04 not a patch at all", target.size(), "not a patch"},
      {"declared size beyond the cap", patch, target.size() - 1, "result larger than"},
      {"undeclared size beyond the cap", unsized, target.size() - 1, "result larger than"},
      {"window beyond 2^27", MakePatch("", big, 28, true), big.size(), "damaged patch"},
  };
  for (const auto& c : cases) {
    TPieceResult result;
    std::string reason;
    EXPECT_FALSE(ApplyPatch(BaseFile(base), c.patch, Output(), c.cap, result, reason)) << c.what;
    // rfind(prefix, 0) == 0 holds only when the reason starts with the expected prefix.
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << c.what << ": " << reason;
    // Even a refused patch must not have written past the cap.
    EXPECT_LE(Written().size(), c.cap) << c.what;
    ::close(baseFd_);
    baseFd_ = -1;
  }
}

TEST_F(DeltaPieces, EntriesOfAZipInflateFromTheirRanges) {
  // Covers both methods, an empty entry of each, and a megabyte of zeros that deflates to a tiny
  // stream.
  std::vector<ZipEntry> entries = {
      {"text.txt", ProgramLike(300000, 9), ZIP_CM_DEFLATE},
      {"dir/data.bin", ProgramLike(5000, 10), ZIP_CM_STORE},
      {"empty.txt", "", ZIP_CM_DEFLATE},
      {"empty.bin", "", ZIP_CM_STORE},
      {"zeros", std::string(1 << 20, '\0'), ZIP_CM_DEFLATE},  // 1 MiB from about 1 KiB
  };
  const std::string zip = MakeZip(dir_.File("a.zip"), entries);
  for (const ZipEntry& entry : entries) {
    // MakeZip filled in dataOffset and compressedSize by walking the local headers, so this
    // substring is exactly the entry's raw data.
    const std::string data = zip.substr(entry.dataOffset, entry.compressedSize);
    for (const std::size_t piece : {data.size() + 1, std::size_t{5}}) {
      // Stored or deflated is chosen by the zip method number; the cap is the entry's exact size.
      TEntryInflater inflater(entry.method, Output(), entry.content.size());
      bool fed = true;
      for (std::size_t at = 0; at < data.size() && fed; at += piece)
        fed = inflater.Feed(std::string_view(data).substr(at, piece));
      TPieceResult result;
      ASSERT_TRUE(fed && inflater.Finish(result)) << entry.name << ": " << inflater.Reason();
      EXPECT_EQ(result.size, entry.content.size()) << entry.name;
      EXPECT_EQ(result.sha256, Sha256Hex(entry.content)) << entry.name;
      EXPECT_TRUE(Written() == entry.content) << entry.name;
    }
  }
}

TEST_F(DeltaPieces, RefusedEntryData) {
  std::vector<ZipEntry> entries = {{"text.txt", ProgramLike(100000, 11), ZIP_CM_DEFLATE},
                                   {"zeros", std::string(1 << 20, '\0'), ZIP_CM_DEFLATE}};
  const std::string zip = MakeZip(dir_.File("a.zip"), entries);
  const std::string text = zip.substr(entries[0].dataOffset, entries[0].compressedSize);
  const std::string zeros = zip.substr(entries[1].dataOffset, entries[1].compressedSize);
  const std::uint64_t size = entries[0].content.size();
  std::string damaged = text;
  // XORs 64 bytes in the middle of the deflated text with 0x5A.
  for (std::size_t at = 0; at < 64; ++at) damaged[damaged.size() / 2 + at] ^= 0x5A;
  const struct {
    const char* what;
    int method;
    std::string data;
    std::uint64_t cap;
    std::string reason;
  } cases[] = {
      {"cut", 8, text.substr(0, text.size() / 2), size, "the entry data ends early"},
      {"empty", 8, "", size, "the entry data ends early"},
      {"bytes after the stream", 8, text + "x", size, "bytes after the end of the entry"},
      {"beyond the cap", 8, text, size - 1, "result larger than"},
      {"a deflate bomb beyond the cap", 8, zeros, 4096, "result larger than"},
      {"stored beyond the cap", 0, "12345", 4, "result larger than"},
      {"not deflate", 8, std::string(100, '\xFF'), size, "damaged entry data"},
      {"unknown method", 12, text, size, "unknown compression method 12"},
  };
  for (const auto& c : cases) {
    TPieceResult result;
    std::string reason;
    EXPECT_FALSE(InflateEntry(c.method, c.data, Output(), c.cap, result, reason)) << c.what;
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << c.what << ": " << reason;
    EXPECT_LE(Written().size(), c.cap) << c.what;
  }
  // Damaged bytes in the middle: refused, or a result whose digest is not the entry's.
  TPieceResult result;
  std::string reason;
  // Either outcome is accepted: refused, or a result whose digest differs from the entry's.
  if (InflateEntry(8, damaged, Output(), size, result, reason)) {
    EXPECT_NE(result.sha256, Sha256Hex(entries[0].content));
  }
}

TEST_F(DeltaPieces, AFailedWriteIsReported) {
  // A descriptor open for reading only: the write fails and the piece says so.
  TPieceResult result;
  std::string reason;
  // The base descriptor is read-only, so using it as the output makes the write fail; TearDown
  // closes it.
  EXPECT_FALSE(InflateEntry(0, "abc", BaseFile("read only"), 10, result, reason));
  EXPECT_EQ(reason.rfind("cannot write the result", 0), 0u) << reason;
}

// A coalesced range of three entries (deflated, stored, deflated) with the
// local headers between them: split into each entry's file whatever the
// pieces the line hands over, and refused when any entry's bytes differ.
class RangeSplit : public DeltaPieces {
 public:
  void SetUp() override {
    // Three entries: deflated, stored, deflated. The manifest is built from what MakeZip found.
    entries_ = {{"a.txt", ProgramLike(70000, 21), ZIP_CM_DEFLATE},
                {"b.bin", ProgramLike(3000, 22), ZIP_CM_STORE},
                {"c.txt", ProgramLike(40000, 23), ZIP_CM_DEFLATE}};
    zip_ = MakeZip(dir_.File("r.zip"), entries_);
    manifest_.archiveSize = zip_.size();
    for (const ZipEntry& e : entries_) {
      TManifestEntry entry;
      entry.name = e.name;
      entry.size = e.content.size();
      entry.sha256 = Sha256Hex(e.content);
      entry.dataOffset = e.dataOffset;
      entry.compressedSize = e.compressedSize;
      entry.method = e.method;
      manifest_.entries.push_back(entry);
    }
    // The range runs from the first entry's data to the last byte of the third entry. It holds the
    // local headers of b and c between them, which the splitter must skip.
    range_.first = entries_[0].dataOffset;
    // last is inclusive, hence the - 1 after offset plus size.
    range_.last = entries_[2].dataOffset + entries_[2].compressedSize - 1;
    range_.entries = {0, 1, 2};
  }
  void TearDown() override {
    // Every descriptor handed to a splitter was recorded by Open and is closed here before the
    // base fixture closes its own.
    for (const int fd : fds_) ::close(fd);
    DeltaPieces::TearDown();
  }
  // Called back by the splitter with an entry index; it creates or empties "e<index>", so a
  // repeated Split overwrites the earlier results.
  int Open(std::size_t entry) {
    const int fd = ::open(dir_.File(std::string("e").append(std::to_string(entry))).c_str(),
                          O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    fds_.push_back(fd);
    return fd;
  }
  // Feeds bytes in pieces of piece bytes; the splitter's verdict.
  bool Split(const std::string& bytes, std::size_t piece, std::string& reason) {
    // A new splitter for every call, so no state carries over between piece sizes or cases.
    TRangeSplitter splitter(manifest_, range_, [this](std::size_t e) { return Open(e); });
    bool ok = true;
    for (std::size_t at = 0; at < bytes.size() && ok; at += piece)
      ok = splitter.Write(std::string_view(bytes).substr(at, piece));
    // Finish is called only if every Write succeeded; the reason is read either way.
    ok = ok && splitter.Finish();
    reason = splitter.Reason();
    return ok;
  }
  std::string Range() const { return zip_.substr(range_.first, range_.Bytes()); }

 protected:
  std::vector<ZipEntry> entries_;
  std::string zip_;
  TDeltaManifest manifest_;
  TRangePlan range_;
  std::vector<int> fds_;
};

TEST_F(RangeSplit, EachEntryLandsInItsOwnFile) {
  // One byte at a time, pieces of 29 that fall across header and entry boundaries, and large 64
  // KiB pieces.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{29}, std::size_t{65536}}) {
    std::string reason;
    ASSERT_TRUE(Split(Range(), piece, reason)) << piece << ": " << reason;
    for (std::size_t i = 0; i < entries_.size(); ++i)
      EXPECT_TRUE(dir_.Read(std::string("e").append(std::to_string(i))) == entries_[i].content)
          << i;
  }
  // A range of the middle entry alone.
  range_ = {entries_[1].dataOffset, entries_[1].dataOffset + entries_[1].compressedSize - 1, {1}};
  std::string reason;
  EXPECT_TRUE(Split(Range(), 100, reason)) << reason;
  EXPECT_TRUE(dir_.Read("e1") == entries_[1].content);
}

TEST_F(RangeSplit, RefusedRanges) {
  const std::string range = Range();
  // Offset of the tenth byte of b's stored data, counted from the start of the range.
  const std::size_t inStored = entries_[1].dataOffset - range_.first + 10;
  std::string storedFlipped = range;
  storedFlipped[inStored] ^= 1;
  std::string manifestDiffers = range;  // the stored entry's bytes are not the listed ones
  manifestDiffers.replace(inStored, 4, "XXXX");
  const struct {
    const char* what;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"a stored byte changed", storedFlipped, "b.bin: the content differs from the manifest"},
      {"cut in the last entry", range.substr(0, range.size() - 5), "the range ended early"},
      {"cut between entries", range.substr(0, entries_[1].dataOffset - range_.first - 2),
       "the range ended early"},
      {"a byte more", range + "x", "more bytes than the range holds"},
      {"another content", manifestDiffers, "b.bin: the content differs from the manifest"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_FALSE(Split(c.bytes, 1000, reason)) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
  }
  // Damaged deflate data in the first entry: refused by the inflater or by
  // the digest.
  std::string damaged = range;
  for (std::size_t at = 100; at < 140; ++at) damaged[at] ^= 0x5A;
  std::string reason;
  EXPECT_FALSE(Split(damaged, 1000, reason));
  // Either the inflater or the digest may catch it, so only the entry-name prefix of the reason is
  // fixed.
  EXPECT_EQ(reason.rfind("a.txt: ", 0), 0u) << reason;
  // No file to write to stops at once.
  TRangeSplitter splitter(manifest_, range_, [](std::size_t) { return -1; });
  EXPECT_FALSE(splitter.Write(range));
  EXPECT_EQ(splitter.Reason(), "a.txt: no file to write it to");
}

}  // namespace
}  // namespace mervo
