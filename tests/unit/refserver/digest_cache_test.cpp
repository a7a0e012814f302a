// Archive digests: streamed from the file, kept per file version, and taken
// afresh when the archive changes.
#include "tools/update-server/digest_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "tests/support/tempdir/temp_dir.h"
#include "tools/update-server/servlets.h"

namespace mervo::refserver {
namespace {

using TempDir = mervo::test::TTempDir;

// Sets the file's modification time to seconds since 1970 (plus nanoseconds).
void SetMtime(const std::filesystem::path& path, std::time_t seconds, long nanoseconds = 0) {
  // Both entries get the same value, so access and modification time are set alike; flag 0 follows
  // a symlink. The ASSERT leaves only this helper on failure, so the calling test goes on.
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

constexpr std::time_t kLongAgo = 1700000000;  // November 2023

// Each input is checked three ways: the streamed digest must equal the in-memory one, the stable
// flag must be set, and the version must record the byte count.
TEST(Sha256HexOfFile, StreamsFilesOfAnySize) {
  TempDir dir;
  // Larger than the read buffer and not a multiple of it.
  std::string big(200000 + 7, '\0');
  // i * 7 + i / 251 gives neighbouring bytes different values and shifts the sequence every 251
  // bytes, so a chunk read twice or skipped would change the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  for (const std::string& bytes : {std::string(), std::string("abc"), big}) {
    dir.Write("f", bytes);
    FileVersion version;
    bool stable = false;
    EXPECT_EQ(Sha256HexOfFile(dir.path() / "f", &version, &stable), Sha256Hex(bytes));
    EXPECT_TRUE(stable);
    EXPECT_EQ(version.size, static_cast<std::int64_t>(bytes.size()));
  }
  // A missing path throws instead of giving a digest.
  EXPECT_THROW(Sha256HexOfFile(dir.path() / "missing"), ReleaseError);
}

TEST(DigestCache, ReusesADigestWhileTheFileKeepsItsVersion) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "app.zip";
  dir.Write("app.zip", "version one");
  // An old time keeps the file out of the recent window, where every call hashes again. The
  // nanosecond part is set too, since the version must hold it.
  SetMtime(path, kLongAgo, 123456789);
  DigestCache cache;
  EXPECT_EQ(cache.Sha256Hex(path), Sha256Hex("version one"));
  EXPECT_EQ(cache.Sha256Hex(path), Sha256Hex("version one"));
  // FilesHashed counts real reads of a file, so 1 shows that the second call reused the stored
  // digest.
  EXPECT_EQ(cache.FilesHashed(), 1u);

  // Another path is another file.
  dir.Write("other.zip", "version one");
  SetMtime(dir.path() / "other.zip", kLongAgo);
  EXPECT_EQ(cache.Sha256Hex(dir.path() / "other.zip"), Sha256Hex("version one"));
  EXPECT_EQ(cache.Sha256Hex(path), Sha256Hex("version one"));
  // The same bytes at the same time under another name still need their own read, and the first
  // path is not read again, so the count is 2.
  EXPECT_EQ(cache.FilesHashed(), 2u);
}

TEST(DigestCache, TakesEveryKindOfChangeWithoutARestart) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "app.zip";
  dir.Write("app.zip", "first release");
  SetMtime(path, kLongAgo);
  DigestCache cache;
  // ASSERT, so each change below starts from a digest already held for the old bytes.
  ASSERT_EQ(cache.Sha256Hex(path), Sha256Hex("first release"));

  const struct {
    const char* what;
    std::function<std::string()> change;  // changes the file, returns its new bytes
  } changes[] = {
      {"rewritten in place, same size, one nanosecond later",
       [&] {
         dir.Write("app.zip", "first RELEASE");
         // Same size, and the time differs only by a nanosecond, so the version must tell
         // sub-second times apart.
         SetMtime(path, kLongAgo, 1);
         return std::string("first RELEASE");
       }},
      {"rewritten with another size, same time",
       [&] {
         dir.Write("app.zip", "second release!");
         // Only the size differs from the previous version.
         SetMtime(path, kLongAgo, 1);
         return std::string("second release!");
       }},
      {"replaced by a rename (new file, same size and time)",
       [&] {
         dir.Write("new.zip", "third release!!");
         SetMtime(dir.path() / "new.zip", kLongAgo, 1);
         // Size and time match the previous version, so the cache must notice that the file itself
         // was replaced.
         std::filesystem::rename(dir.path() / "new.zip", path);
         return std::string("third release!!");
       }},
      {"written just now",
       [&] {
         // No SetMtime, so the time is the present and falls in the recent window.
         dir.Write("app.zip", "fourth release!");
         return std::string("fourth release!");
       }},
  };
  for (const auto& c : changes) {
    const std::string bytes = c.change();
    EXPECT_EQ(cache.Sha256Hex(path), Sha256Hex(bytes)) << c.what;
  }
  // A file modified within the last moments (or, by a clock set back, in the
  // future) is hashed again on each call: a write in the same tick of the
  // file system's clock would keep its time.
  const std::uint64_t before = cache.FilesHashed();
  dir.Write("app.zip", "fifth release!!");
  // An hour ahead lies in the future. Both calls below read the file, hence before + 2.
  SetMtime(path, std::time(nullptr) + 3600);
  EXPECT_EQ(cache.Sha256Hex(path), Sha256Hex("fifth release!!"));
  EXPECT_EQ(cache.Sha256Hex(path), Sha256Hex("fifth release!!"));
  EXPECT_EQ(cache.FilesHashed(), before + 2);

  std::filesystem::remove(path);
  // Once the file is gone, the stored digest is not returned and the call throws.
  EXPECT_THROW(cache.Sha256Hex(path), ReleaseError);
}

TEST(DigestCache, ManyRequestsAtOnceHashTheFileOnce) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "app.zip";
  // A large file keeps the first hash running while the other threads arrive.
  dir.Write("app.zip", std::string(3 << 20, 'x'));
  SetMtime(path, kLongAgo);
  DigestCache cache;
  std::vector<std::string> digests(8);
  std::vector<std::thread> threads;
  // The vector is sized before any thread starts, so each thread's reference to its own element
  // stays valid.
  for (std::string& d : digests) threads.emplace_back([&] { d = cache.Sha256Hex(path); });
  for (std::thread& t : threads) t.join();
  for (const std::string& d : digests) EXPECT_EQ(d, Sha256Hex(std::string(3 << 20, 'x')));
  // One read for eight callers shows that the late threads waited for the first hash and did not
  // start their own.
  EXPECT_EQ(cache.FilesHashed(), 1u);
}

TEST(DigestCache, ConfigurationRepliesShareTheServiceCache) {
  TempDir dir;
  dir.Write("release.ini", "[MAIN]\nfile=app.zip\nversion=1\n[R]\nname=R\nfile=r.zip\nversion=1\n");
  dir.Write("partners.ini", "[DEMO01]\nname=Toko\naddress=Jl\ntid=T1\nmid=M1\ninvno=I1\n");
  dir.Write("app.zip", "main bytes");
  dir.Write("r.zip", "module bytes");
  SetMtime(dir.path() / "app.zip", kLongAgo);
  SetMtime(dir.path() / "r.zip", kLongAgo);
  // FileConfig takes its digests from the service's own cache, which Digests() exposes.
  const UpdateService service(dir.path(), Drills{}, [] { return std::string("05/12/2026"); });
  const FormValues form = FormValues::Parse("regID=G&mitraID=DEMO01&version=1.6.6");
  for (int i = 0; i < 5; ++i) {
    const Reply r = service.FileConfig(form);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("<hash>sha256:" + Sha256Hex("main bytes") + "</hash>"),
              std::string::npos);
  }
  // Five replies name two archives, and each archive is read once.
  EXPECT_EQ(service.Digests().FilesHashed(), 2u);

  // A new module archive is published under the same name.
  dir.Write("r.zip", "module bytes, version 2");
  // The old time is kept, but the length differs, so the cache sees a new version.
  SetMtime(dir.path() / "r.zip", kLongAgo);
  EXPECT_NE(service.FileConfig(form).body.find(
                "<hash>sha256:" + Sha256Hex("module bytes, version 2") + "</hash>"),
            std::string::npos);
  // Only r.zip is read again; app.zip keeps its digest.
  EXPECT_EQ(service.Digests().FilesHashed(), 3u);
}

}  // namespace
}  // namespace mervo::refserver
