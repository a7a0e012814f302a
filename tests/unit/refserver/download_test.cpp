// Downloads: the Range header, partial and refused replies, and the body sent
// from disk with the drop and pacing drills.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/tempdir/temp_dir.h"
#include "tools/update-server/body_stream.h"
#include "tools/update-server/byte_range.h"
#include "tools/update-server/servlets.h"

namespace mervo::refserver {
namespace {

using TempDir = mervo::test::TTempDir;
using Kind = RangeRequest::Kind;

// The expected first and last matter only for kPart; other kinds carry 0 placeholders.
// "bytes=-100" of 1000 is a suffix that gives 900 to 999. A first byte too large to parse is
// unsatisfiable, while a last byte too large is clamped to the end. A reversed pair such as 5-1
// falls back to the whole body and is not refused.
TEST(ParseRange, HonoursOneByteRangeAndIgnoresTheRest) {
  // A total of the largest uint64 checks that last = total - 1 is reached without overflow.
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const struct {
    const char* header;
    std::uint64_t total;
    Kind kind;
    std::uint64_t first, last;
  } cases[] = {
      {"", 1000, Kind::kWhole, 0, 0},
      {"bytes=0-", 1000, Kind::kPart, 0, 999},
      {"bytes=400-", 1000, Kind::kPart, 400, 999},
      {"bytes=999-", 1000, Kind::kPart, 999, 999},
      {"bytes=10-19", 1000, Kind::kPart, 10, 19},
      {"bytes=10-10", 1000, Kind::kPart, 10, 10},
      {"bytes=10-5000", 1000, Kind::kPart, 10, 999},  // a last byte past the end means the end
      {"bytes=10-99999999999999999999999", 1000, Kind::kPart, 10, 999},
      {"Bytes = 10 - 19 ", 1000, Kind::kPart, 10, 19},
      {"bytes=-100", 1000, Kind::kPart, 900, 999},
      {"bytes=-5000", 1000, Kind::kPart, 0, 999},
      {"bytes=1000-", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=1000-1001", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::kUnsatisfiable, 0, 0},
      {"bytes=-0", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=-10", 0, Kind::kUnsatisfiable, 0, 0},
      {"bytes=5-1", 1000, Kind::kWhole, 0, 0},
      {"bytes=0-1,5-6", 1000, Kind::kWhole, 0, 0},
      {"items=0-1", 1000, Kind::kWhole, 0, 0},
      {"bytes=a-", 1000, Kind::kWhole, 0, 0},
      {"bytes=1-x", 1000, Kind::kWhole, 0, 0},
      {"bytes=+1-", 1000, Kind::kWhole, 0, 0},
      {"bytes=", 1000, Kind::kWhole, 0, 0},
      {"bytes=-", 1000, Kind::kWhole, 0, 0},
      {"bytes 1-2", 1000, Kind::kWhole, 0, 0},
      {"bytes=0-", kMax, Kind::kPart, 0, kMax - 1},
  };
  for (const auto& c : cases) {
    const RangeRequest r = ParseRange(c.header, c.total);
    EXPECT_EQ(r.kind, c.kind) << c.header << " of " << c.total;
    // first and last are compared only for kPart, the one kind whose range is used.
    if (r.kind == Kind::kPart) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
  EXPECT_EQ(ContentRange({Kind::kPart, 10, 19}, 1000), "bytes 10-19/1000");
  EXPECT_EQ(ContentRange({Kind::kUnsatisfiable, 0, 0}, 1000), "bytes */1000");
}

// size bytes in which a piece from one offset differs from one taken elsewhere.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // The 23-letter cycle moves up by 0, 1 or 2 with each block of 23 bytes: i = 0 gives 'A', i = 23
  // gives 'B', i = 46 gives 'C', and i = 69 gives 'A' again. The pattern repeats every 69 bytes.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 23 + i / 23 % 3);
  return bytes;
}

class DownloadTest : public ::testing::Test {
 protected:
  // The fixture writes a manifest, a partners file and a 300-byte archive, so every download
  // shares the same bytes in archive_.
  DownloadTest() : archive_(Pattern(300)) {
    dir_.Write("release.ini", "[MAIN]\nfile=app.zip\nversion=1.0\n");
    dir_.Write("partners.ini", "[DEMO01]\nname=Toko\naddress=Jl\ntid=T1\nmid=M1\ninvno=I1\n");
    dir_.Write("app.zip", archive_);
  }

  Reply Download(const char* range) const {
    // A new service for each call reads the files as they are at that moment; the mid-download
    // rename test relies on this.
    const UpdateService service(dir_.path(), Drills{}, [] { return std::string("05/12/2026"); });
    return service.FileDownload(FormValues::Parse("regID=G&mitraID=DEMO01&version=1.6.6"), range);
  }

  // The first header with that name is returned. "(none)" stands for an absent header, so absence
  // can be compared like a value.
  static std::string Header(const Reply& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return "(none)";
  }

  // Reads fileLength bytes from fileOffset through the reply's open file, as the server streams
  // them. A short read is trimmed, and a negative result gives a marker string. r.file must be
  // non-null.
  static std::string Streamed(const Reply& r) {
    std::string bytes(r.fileLength, '\0');
    const long long n = r.file->ReadAt(r.fileOffset, bytes.data(), bytes.size());
    return n >= 0 ? bytes.substr(0, static_cast<std::size_t>(n)) : "(read error)";
  }

  TempDir dir_;
  std::string archive_;
};

TEST_F(DownloadTest, RangeGivesThePartWithItsPlaceInTheArchive) {
  const struct {
    const char* range;
    int status;
    std::uint64_t first, length;
    const char* contentRange;
  } cases[] = {
      {"", 200, 0, 300, "(none)"},
      {"bytes=100-", 206, 100, 200, "bytes 100-299/300"},
      {"bytes=0-", 206, 0, 300, "bytes 0-299/300"},
      {"bytes=299-", 206, 299, 1, "bytes 299-299/300"},
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/300"},
      {"bytes=-50", 206, 250, 50, "bytes 250-299/300"},
      {"bytes=0-1,5-6", 200, 0, 300, "(none)"},
  };
  for (const auto& c : cases) {
    const Reply r = Download(c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    // The content type is the same for 200 and 206 replies.
    EXPECT_EQ(r.contentType, "application/octet-stream") << c.range;
    EXPECT_EQ(Header(r, "Filename"), "app.zip") << c.range;
    EXPECT_EQ(Header(r, "Content-Range"), c.contentRange) << c.range;
    ASSERT_NE(r.file, nullptr) << c.range;
    // Size is the whole archive even when only a part is sent.
    EXPECT_EQ(r.file->Size(), 300u);
    EXPECT_EQ(r.fileOffset, c.first) << c.range;
    EXPECT_EQ(r.fileLength, c.length) << c.range;
    // Compares the bytes actually read at the reply's offset, not only the numbers, so an offset
    // error shows up in the content.
    EXPECT_EQ(Streamed(r), archive_.substr(c.first, c.length)) << c.range;
  }
  // Without a Range exactly one header, as always.
  EXPECT_EQ(Download("").headers.size(), 1u);
}

TEST_F(DownloadTest, RangeBeyondTheEndIsRefusedWithTheSize) {
  // 300 is one past the last byte; 5000-6000 starts past the end; -0 asks for an empty suffix.
  // Each one gives 416 with the total size.
  for (const char* range : {"bytes=300-", "bytes=5000-6000", "bytes=-0"}) {
    const Reply r = Download(range);
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(Header(r, "Content-Range"), "bytes */300") << range;
    // A refusal names no file and opens none, so the server has nothing to stream.
    EXPECT_EQ(Header(r, "Filename"), "(none)") << range;
    EXPECT_EQ(r.file, nullptr);
    EXPECT_EQ(r.body, "Range not satisfiable\r\n");
    EXPECT_NE(r.note.find("range beyond 300 bytes"), std::string::npos) << r.note;
  }
}

TEST_F(DownloadTest, TheOpenedArchiveOutlivesItsReplacement) {
  const Reply r = Download("bytes=200-");
  // A new release renames a new archive over the old one mid-download.
  dir_.Write("new.zip", "new bytes");
  // The rename replaces the directory entry only. The reply's already-open file still reads the
  // old archive.
  std::filesystem::rename(dir_.path() / "new.zip", dir_.path() / "app.zip");
  EXPECT_EQ(Streamed(r), archive_.substr(200));
}

// A cut lies at or past the archive's end in two cases: 1000 bytes of 1000, and 100%. An empty
// archive also gives no cut. 50% of 999 rounds down to 499. A 0 cuts before the first byte.
TEST(DropOffset, CutsAtBytesOrShareInsideTheArchive) {
  // -1 in either field leaves that kind of drop off.
  const auto drills = [](long long bytes, double percent) {
    Drills d;
    d.dropDownloadAfter = bytes;
    d.dropDownloadPercent = percent;
    return d;
  };
  const struct {
    Drills drills;
    std::uint64_t size;
    std::optional<std::uint64_t> offset;
  } cases[] = {
      {drills(-1, -1), 1000, std::nullopt},
      {drills(100, -1), 1000, 100},
      {drills(0, -1), 1000, 0},
      {drills(1000, -1), 1000, std::nullopt},  // archives no longer than that go out whole
      {drills(-1, 50), 1000, 500},
      {drills(-1, 50), 999, 499},
      {drills(-1, 12.5), 1000, 125},
      {drills(-1, 0), 1000, 0},
      {drills(-1, 100), 1000, std::nullopt},
      {drills(-1, 50), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DropOffset(c.drills, c.size), c.offset)
        << c.drills.dropDownloadAfter << " / " << c.drills.dropDownloadPercent << "% of " << c.size;
  }
}

// Runs a body the way the HTTP library does: asks for the rest until all is
// sent or the stream says stop. What went out, in order.
std::string Drain(BodyStream& body, std::uint64_t length, int* calls = nullptr) {
  std::string out;
  int n = 0;
  // The offset passed on is what has gone out so far, and the length is what remains, so each call
  // resumes where the last one ended.
  while (out.size() < length) {
    ++n;
    // The sink appends and always accepts; only the stream's own false return or a full body ends
    // the loop. The call count includes that final false call.
    if (!body.SendNext(out.size(), length - out.size(), [&](const char* data, std::size_t size) {
          out.append(data, size);
          return true;
        })) {
      break;
    }
  }
  // calls is optional; tests that only want the bytes pass nothing.
  if (calls != nullptr) *calls = n;
  return out;
}

class BodyStreamTest : public ::testing::Test {
 protected:
  BodyStreamTest() {
    dir_.Write("a.zip", bytes_);
    std::string error;
    // error is filled only when Open returns null, so it is streamed only in that failure.
    file_ = ArchiveFile::Open(dir_.path() / "a.zip", &error);
    EXPECT_NE(file_, nullptr) << error;
  }

  // A clock that moves only when the stream sleeps.
  PaceClock FakeClock() {
    // now() returns now_, and sleep advances both now_ and slept_. Pacing therefore costs no real
    // time, and the total wait can be checked exactly.
    return {[this] { return now_; },
            [this](std::chrono::nanoseconds d) {
              slept_ += d;
              now_ += d;
            }};
  }

  TempDir dir_;
  // In-class initialisation runs before the constructor body, so the write above already sees all
  // 100000 bytes.
  std::string bytes_ = Pattern(100000);
  std::shared_ptr<const ArchiveFile> file_;
  std::chrono::steady_clock::time_point now_{};
  std::chrono::nanoseconds slept_{0};
};

TEST_F(BodyStreamTest, SendsThePartInBoundedPieces) {
  // Offset 1000, length 90000, no drop, no pacing and no stop flag. With pacing 0 the clock's
  // sleep must never be called, as slept_ shows.
  BodyStream body(file_, 1000, 90000, std::nullopt, 0, nullptr, FakeClock());
  int calls = 0;
  EXPECT_EQ(Drain(body, 90000, &calls), bytes_.substr(1000, 90000));
  EXPECT_EQ(body.Sent(), 90000u);
  EXPECT_EQ(body.Ending(), "");
  // At least 90000 / kPiece calls, so no single call sent more than one piece.
  EXPECT_GE(calls, static_cast<int>(90000 / BodyStream::kPiece));
  EXPECT_EQ(slept_.count(), 0);
}

TEST_F(BodyStreamTest, DropCutsAtTheArchiveOffsetAndLetsAResumeThrough) {
  // A whole download is cut at byte 40000 of the archive...
  BodyStream whole(file_, 0, 100000, 40000, 0, nullptr, FakeClock());
  EXPECT_EQ(Drain(whole, 100000), bytes_.substr(0, 40000));
  EXPECT_EQ(whole.Ending(), "dropped after 40000 bytes");
  // ... a download resumed before that point is cut there too ...
  BodyStream early(file_, 30000, 70000, 40000, 0, nullptr, FakeClock());
  // Starting at 30000, the cut at 40000 leaves 10000 bytes, and Ending reports what this stream
  // sent.
  EXPECT_EQ(Drain(early, 70000), bytes_.substr(30000, 10000));
  EXPECT_EQ(early.Ending(), "dropped after 10000 bytes");
  // ... and one resumed from there goes through to the end.
  BodyStream resumed(file_, 40000, 60000, 40000, 0, nullptr, FakeClock());
  EXPECT_EQ(Drain(resumed, 60000), bytes_.substr(40000));
  EXPECT_EQ(resumed.Ending(), "");
}

TEST_F(BodyStreamTest, PacingSpreadsTheBodyOverTime) {
  // 100000 bytes at 20000 bytes per second: the last piece is due after
  // close to five seconds, in pieces of a twentieth of a second's worth.
  BodyStream body(file_, 0, 100000, std::nullopt, 20000, nullptr, FakeClock());
  int calls = 0;
  EXPECT_EQ(Drain(body, 100000, &calls), bytes_);
  // At 20000 bytes per second a twentieth of a second is 1000 bytes, so 100000 bytes take 100
  // calls.
  EXPECT_EQ(calls, 100);
  // The first piece goes out at once and each of the other 99 waits 50 ms: 99 × 50 = 4950 ms.
  EXPECT_EQ(slept_, std::chrono::nanoseconds(std::chrono::milliseconds(4950)));
}

TEST_F(BodyStreamTest, StopsOnAFailedWriteAStopAndAShrunkenArchive) {
  BodyStream refused(file_, 0, 100000, std::nullopt, 0, nullptr, FakeClock());
  // When the sink refuses, SendNext returns false and the refused piece is not counted in Sent.
  EXPECT_FALSE(refused.SendNext(0, 100000, [](const char*, std::size_t) { return false; }));
  EXPECT_EQ(refused.Sent(), 0u);

  // The server stops while a paced body waits for its next piece.
  std::atomic<bool> stopping{false};
  PaceClock clock = FakeClock();
  const auto sleep = clock.sleep;
  // The wrapped sleep raises the stop flag after its first wait, as if the server began stopping
  // then.
  clock.sleep = [&](std::chrono::nanoseconds d) {
    sleep(d);
    stopping = true;
  };
  BodyStream paced(file_, 0, 100000, std::nullopt, 1000, &stopping, clock);
  // At 1000 bytes per second a piece is 50 bytes. The first piece goes out before any wait, and
  // the stop seen after the wait ends the stream there.
  EXPECT_EQ(Drain(paced, 100000), bytes_.substr(0, 50));
  EXPECT_EQ(paced.Ending(), "server stopping");

  // The file is cut short under a download announced at its old length.
  BodyStream shrunk(file_, 0, 100000, std::nullopt, 0, nullptr, FakeClock());
  // Truncated after the stream is built; the stream reads through the same open file, so it meets
  // the new end.
  ASSERT_EQ(truncate((dir_.path() / "a.zip").c_str(), 50000), 0);
  EXPECT_EQ(Drain(shrunk, 100000), bytes_.substr(0, 50000));
  EXPECT_EQ(shrunk.Ending(), "archive ended early");
}

}  // namespace
}  // namespace mervo::refserver
