// Reading a zip archive's central directory and local headers.
#include "tools/update-server/zip_layout.h"

#include <algorithm>

namespace mervo::refserver {
namespace {

// Finds the end of central directory record by scanning the file's tail backward, and follows it
// to the zip64 end record when a count, size or offset holds all ones. It then reads the whole
// central directory in one call and decodes each 46-byte record, taking zip64 extras for fields
// that hold all ones. A second pass reads each entry's local header, checks its method and name
// against the central record, and computes where the stored bytes begin. Every read goes through
// Reader, which bounds it by the archive size and writes the reason for the first failure into the
// caller's error string.
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 65535;

// Little-endian, with no bounds check: callers keep at + 1 inside b. The unsigned char casts stop
// a byte of 0x80 or more from sign-extending into the high bits.
std::uint16_t U16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t U32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(U16(b, at)) | static_cast<std::uint32_t>(U16(b, at + 2)) << 16;
}

std::uint64_t U64(const std::string& b, std::size_t at) {
  return static_cast<std::uint64_t>(U32(b, at)) | static_cast<std::uint64_t>(U32(b, at + 4)) << 32;
}

class Reader {
 public:
  Reader(std::uint64_t size, const ReadAtFunction& read, std::string* error)
      : size_(size), read_(read), error_(error) {}

  // Exactly length bytes at offset, or false with a reason.
  bool Read(std::uint64_t offset, std::size_t length, std::string* out, const char* what) {
    // Testing offset first keeps size_ - offset from wrapping, and comparing with that difference
    // avoids overflowing offset + length; for size 100, offset 90 and length 20, 20 > 10 fails.
    if (offset > size_ || length > size_ - offset)
      return Fail(std::string(what) + " lies beyond the end");
    if (!read_(offset, length, out)) return Fail(std::string("cannot read the ") + what);
    // The read function gives fewer bytes past the real end, so a file shorter than the stated
    // archive size fails here.
    if (out->size() != length) return Fail(std::string(what) + " is cut short");
    return true;
  }

  bool Fail(const std::string& reason) {
    *error_ = reason;
    return false;
  }

  std::uint64_t Size() const { return size_; }

 private:
  std::uint64_t size_;
  // Held by reference, so the Reader must not outlive the function it was given; ReadZipLayout
  // keeps it local.
  const ReadAtFunction& read_;
  std::string* error_;
};

struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t directorySize = 0;
  std::uint64_t directoryOffset = 0;
  std::uint64_t start = 0;  // where the end record (or the zip64 one) begins
};

bool FindEnd(Reader& in, EndRecord* end) {
  if (in.Size() < kEndSize) return in.Fail("too short for a zip archive");
  // A comment is at most 65535 bytes, so the end record starts within the last 22 + 65535 bytes; a
  // 1000-byte archive is read whole.
  const std::uint64_t tail = std::min<std::uint64_t>(in.Size(), kEndSize + kMaxComment);
  std::string bytes;
  if (!in.Read(in.Size() - tail, static_cast<std::size_t>(tail), &bytes, "end of the archive")) {
    return false;
  }
  // The last end record whose comment runs exactly to the end of the file.
  std::size_t at = bytes.size() - kEndSize + 1;
  bool found = false;
  // The post-decrement tests before it steps, so the scan runs backward from bytes.size() - 22
  // down to 0; with exactly 22 bytes only at = 0 is tried. Requiring the comment length at +20 to
  // reach the end exactly rejects signature bytes inside a comment or followed by other data.
  while (at-- > 0) {
    if (U32(bytes, at) == kEndSignature && at + kEndSize + U16(bytes, at + 20) == bytes.size()) {
      found = true;
      break;
    }
  }
  if (!found) return in.Fail("no end of central directory record");
  const std::uint64_t endOffset = in.Size() - tail + at;
  // The fields at +4 and +6 are this disk's number and the directory's disk; entries on this disk
  // (+8) must equal entries in all (+10).
  if (U16(bytes, at + 4) != 0 || U16(bytes, at + 6) != 0 ||
      U16(bytes, at + 8) != U16(bytes, at + 10)) {
    return in.Fail("an archive spanning several disks");
  }
  end->entries = U16(bytes, at + 10);
  end->directorySize = U32(bytes, at + 12);
  end->directoryOffset = U32(bytes, at + 16);
  end->start = endOffset;
  // A field holding all ones means its real value is in the zip64 end record.
  if (end->entries != 0xFFFF && end->directorySize != 0xFFFFFFFF &&
      end->directoryOffset != 0xFFFFFFFF) {
    return true;
  }
  // Zip64: a locator just before the end record names the zip64 end record.
  std::string locator;
  // The 20-byte locator sits right before the end record; endOffset < 20 is tested first so the
  // subtraction cannot wrap.
  if (endOffset < kEnd64LocatorSize ||
      !in.Read(endOffset - kEnd64LocatorSize, kEnd64LocatorSize, &locator, "zip64 locator") ||
      U32(locator, 0) != kEnd64LocatorSignature) {
    return in.Fail("no zip64 end record locator");
  }
  const std::uint64_t end64Offset = U64(locator, 8);
  std::string end64;
  // The locator's +4 is the disk of the zip64 record and +16 the disk count; the record must start
  // no later than the locator, and Read keeps its 56 bytes inside the archive.
  if (U32(locator, 4) != 0 || U32(locator, 16) > 1 || end64Offset > endOffset - kEnd64LocatorSize ||
      !in.Read(end64Offset, kEnd64Size, &end64, "zip64 end record") ||
      U32(end64, 0) != kEnd64Signature) {
    return in.Fail("no zip64 end record");
  }
  // As in the plain record: both disk numbers are zero, and the entries on this disk (+24) equal
  // all entries (+32).
  if (U32(end64, 16) != 0 || U32(end64, 20) != 0 || U64(end64, 24) != U64(end64, 32)) {
    return in.Fail("an archive spanning several disks");
  }
  end->entries = U64(end64, 32);
  end->directorySize = U64(end64, 40);
  end->directoryOffset = U64(end64, 48);
  // From here on the directory must end before the zip64 record, not merely before the plain one.
  end->start = end64Offset;
  return true;
}

// The zip64 extended information of a central header: the fields that hold
// all ones in the fixed part, in this order.
bool ApplyZip64(Reader& in, const std::string& extra, ZipEntryLayout* entry, bool needSize,
                bool needCompressed, bool needOffset) {
  // With no all-ones field the extra field is not consulted, even when it lacks a zip64 block.
  if (!needSize && !needCompressed && !needOffset) return true;
  // Each block is a 2-byte id, a 2-byte length and that many bytes. A block overrunning the extra
  // field ends the walk, and with no 0x0001 block before it the call fails.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = U16(extra, at);
    const std::uint16_t length = U16(extra, at + 2);
    if (at + 4 + length > extra.size()) break;
    if (id == 0x0001) {
      std::size_t field = at + 4;
      const std::size_t stop = at + 4 + length;
      // Only the needed fields are present, 8 bytes each, in the order size, compressed size,
      // offset: when only the offset is all ones, the block's first 8 bytes are the offset.
      for (auto [need, target] :
           {std::pair{needSize, &entry->size}, std::pair{needCompressed, &entry->compressedSize},
            std::pair{needOffset, &entry->headerOffset}}) {
        if (!need) continue;
        if (field + 8 > stop) return in.Fail("a zip64 field is missing for " + entry->name);
        *target = U64(extra, field);
        field += 8;
      }
      // Only the first 0x0001 block counts.
      return true;
    }
    at += 4 + length;
  }
  return in.Fail("no zip64 information for " + entry->name);
}

}  // namespace

bool ReadZipLayout(std::uint64_t archiveSize, const ReadAtFunction& read,
                   std::vector<ZipEntryLayout>* entries, std::string* error) {
  // Both outputs are cleared first, so every false return leaves *entries empty and *error holding
  // one reason.
  entries->clear();
  error->clear();
  Reader in(archiveSize, read, error);
  EndRecord end;
  if (!FindEnd(in, &end)) return false;
  if (end.entries > kMaxZipEntries) return in.Fail("more entries than this server reads");
  // The directory must end at or before end.start; testing the offset first keeps the subtraction
  // from wrapping.
  if (end.directoryOffset > end.start || end.directorySize > end.start - end.directoryOffset) {
    return in.Fail("the central directory does not lie before its end record");
  }
  // Far smaller than the archive in any real case; bounded by its size.
  std::string directory;
  if (!in.Read(end.directoryOffset, static_cast<std::size_t>(end.directorySize), &directory,
               "central directory")) {
    return false;
  }
  std::vector<ZipEntryLayout> found;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < end.entries; ++i) {
    if (at + kCentralSize > directory.size() || U32(directory, at) != kCentralSignature) {
      return in.Fail("central directory entry " + std::to_string(i) + " is damaged");
    }
    ZipEntryLayout entry;
    entry.madeBySystem = static_cast<std::uint8_t>(U16(directory, at + 4) >> 8);
    entry.flags = U16(directory, at + 8);
    entry.method = U16(directory, at + 10);
    entry.crc32 = U32(directory, at + 16);
    entry.compressedSize = U32(directory, at + 20);
    entry.size = U32(directory, at + 24);
    const std::size_t nameLength = U16(directory, at + 28);
    const std::size_t extraLength = U16(directory, at + 30);
    const std::size_t commentLength = U16(directory, at + 32);
    // 0xFFFF is accepted as the zip64 marker, but its zip64 value is not read.
    const std::uint16_t disk = U16(directory, at + 34);
    entry.externalAttributes = U32(directory, at + 38);
    entry.headerOffset = U32(directory, at + 42);
    // Three 16-bit lengths add at most 196605 to at, so this sum cannot overflow.
    const std::size_t next = at + kCentralSize + nameLength + extraLength + commentLength;
    if (next > directory.size()) {
      return in.Fail("central directory entry " + std::to_string(i) + " is cut short");
    }
    entry.name = directory.substr(at + kCentralSize, nameLength);
    const std::string extra = directory.substr(at + kCentralSize + nameLength, extraLength);
    if (!ApplyZip64(in, extra, &entry, entry.size == 0xFFFFFFFF, entry.compressedSize == 0xFFFFFFFF,
                    entry.headerOffset == 0xFFFFFFFF)) {
      return false;
    }
    if (disk != 0 && disk != 0xFFFF) return in.Fail("an archive spanning several disks");
    found.push_back(std::move(entry));
    at = next;
  }
  // Bytes left over after the declared number of records fail, so directorySize must match the
  // records exactly.
  if (at != directory.size()) return in.Fail("the central directory holds more than its entries");

  // Local headers are read only after the whole directory has parsed, so a damaged directory fails
  // before any of them is fetched.
  for (ZipEntryLayout& entry : found) {
    std::string local;
    if (!in.Read(entry.headerOffset, kLocalSize, &local, "local header") ||
        U32(local, 0) != kLocalSignature) {
      return in.Fail("no local header for " + entry.name);
    }
    const std::size_t nameLength = U16(local, 26);
    const std::size_t extraLength = U16(local, 28);
    std::string name;
    // The local method is at +8, the name length at +26 and the extra length at +28; only method
    // and name are compared with the central record.
    if (U16(local, 8) != entry.method ||
        !in.Read(entry.headerOffset + kLocalSize, nameLength, &name, "local header") ||
        name != entry.name) {
      return in.Fail("the local header of " + entry.name + " differs from the central directory");
    }
    // The local extra length can differ from the central one, so the local one places the data: a
    // header at 0 with an 8-byte name and no extra gives 38.
    entry.dataOffset = entry.headerOffset + kLocalSize + nameLength + extraLength;
    // The stored bytes lie before the central directory.
    if (entry.dataOffset > end.directoryOffset ||
        entry.compressedSize > end.directoryOffset - entry.dataOffset) {
      return in.Fail("the data of " + entry.name + " does not lie inside the archive");
    }
  }
  *entries = std::move(found);
  return true;
}

}  // namespace mervo::refserver
