// GetFile's resumed, bounded and verified downloads against scripted TLS
// peers: the resume rules as a table, the digest rules, the size bounds and
// a full disk, links planted at the partial's name, progress, heartbeat and
// the log line of a download that got no reply.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/tls_openssl.h"
#include "server/archive_download.h"
#include "server/request_rules.h"
#include "server/update_server.h"
#include "tests/support/fakeclock/fake_clock.h"
#include "tests/support/netpeers/netpeers.h"
#include "tests/support/tempdir/temp_dir.h"

namespace mervo {
namespace {

using Lines = std::vector<std::string>;
using Names = std::set<std::string>;
using Step = TPeerStep;

const std::string kArchive = "0123456789ABCDEFGHIJ";  // 20 bytes
const std::string kId = "REPORT";
const std::string kHash = "v-2";

std::string Sha256Hex(const std::string& data) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), value, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[value[i] >> 4];
    hex += kHex[value[i] & 15];
  }
  return hex;
}

std::string Reply(const std::string& status, const Lines& headers, const std::string& body) {
  std::string reply = "HTTP/1.1 " + status + "\r\n";
  for (const std::string& h : headers) reply += h + "\r\n";
  return reply + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Whole(const std::string& body = kArchive) {
  return Reply("200 OK", {"Content-Type: application/octet-stream", "Filename: r.zip"}, body);
}

std::string Part(std::size_t from, const std::string& total = "20") {
  return Reply("206 Partial Content",
               {"Content-Type: application/octet-stream", "Filename: r.zip",
                "Content-Range: bytes " + std::to_string(from) + "-19/" + total},
               kArchive.substr(from));
}

TPeerScript Answer(const std::string& reply) {
  return {Step::ReadUntil("fileid=REPORT"), Step::Send(reply), Step::Close()};
}

// How an identity names its partial: "device=D\ninode=I\n".
std::string FileTag(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "missing";
  return "device=" + std::to_string(info.st_dev) + "\ninode=" + std::to_string(info.st_ino) + "\n";
}

std::string RangeLine(const std::string& request) {
  const std::size_t at = request.find("\r\nRange: ");
  if (at == std::string::npos) return {};
  return request.substr(at + 2, request.find("\r\n", at + 2) - at - 2);
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadOpenSsl());
    server_.Timeout = 5000;
  }

  TRequestContext Context(const TLoopbackServer& peer) {
    TRequestContext c;
    c.downloadUrl = "https://127.0.0.1:" + peer.PortText() + "/Servlet/FileDownload";
    c.launcherVersion = "1.6.6";
    c.serverUser = "vandor";
    c.serverPassword = "40719263";
    c.caFile = DemoPkiFile("root.cer");
    c.appId = "{A}";
    c.mitraId = "DEMO01";
    c.heartbeat = [this] { ++beats_; };
    return c;
  }

  TDownloadTarget Target(const std::string& hash = kHash, std::int64_t size = 20) {
    return {kId, hash, size, dir_.Dir() + "module.zip"};
  }

  // A partial kept by an earlier attempt at a record, made as a download
  // makes it.
  void Keep(const std::string& bytes, const std::string& hash = kHash, std::int64_t size = 20) {
    std::string name;
    TArchiveDownload partial(Target(hash, size), name, nullptr, nullptr);
    ASSERT_TRUE(partial.Write(bytes));
  }

  bool Get(const TLoopbackServer& peer, const TDownloadTarget& target) {
    TDownloadOutcome outcome =
        server_.GetFile(Context(peer), target, [this](std::int64_t received, std::int64_t total) {
          progress_.emplace_back(received, total);
        });
    fileName_ = outcome.fileName;
    return outcome.ok;
  }

  bool Logged(const std::string& text) const {
    for (const std::string& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  test::TTempDir dir_;
  FakeClock clock_;
  Lines log_;
  std::string fileName_;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
  int beats_ = 0;
  TUpdateServer server_{clock_, nullptr, [this](const std::string& l) { log_.push_back(l); }};
};

TEST_F(DownloadTest, ResumeRules) {
  struct Case {
    const char* what;
    std::string kept;      // partial before the download ("" = none)
    std::string keptHash;  // the hash in its identity
    std::vector<TPeerScript> replies;
    std::string range;  // the first request's Range line ("" = none)
    bool ok;
    std::size_t requests;
  };
  const std::string other = "v-1";
  const Case cases[] = {
      {"nothing kept: no range", "", kHash, {Answer(Whole())}, "", true, 1},
      {"206 fits and is appended",
       "0123456789",
       kHash,
       {Answer(Part(10))},
       "Range: bytes=10-",
       true,
       1},
      {"206 with an unknown total",
       "0123456789",
       kHash,
       {Answer(Part(10, "*"))},
       "Range: bytes=10-",
       true,
       1},
      {"206 elsewhere: asked again without a range",
       "0123456789",
       kHash,
       {Answer(Part(5)), Answer(Whole())},
       "Range: bytes=10-",
       true,
       2},
      {"206 of another size: asked again",
       "0123456789",
       kHash,
       {Answer(Part(10, "30")), Answer(Whole())},
       "Range: bytes=10-",
       true,
       2},
      {"200 to a range replaces what was kept",
       "0123456789",
       kHash,
       {Answer(Whole())},
       "Range: bytes=10-",
       true,
       1},
      {"416: asked again without a range",
       "0123456789",
       kHash,
       {Answer(Reply("416 Range Not Satisfiable", {}, "")), Answer(Whole())},
       "Range: bytes=10-",
       true,
       2},
      {"416 again: failed",
       "0123456789",
       kHash,
       {Answer(Reply("416 Range Not Satisfiable", {}, ""))},
       "Range: bytes=10-",
       false,
       2},
      {"changed record: partial discarded", "0123456789", other, {Answer(Whole())}, "", true, 1},
      {"partial larger than the record: discarded",
       kArchive + "XYZ",
       kHash,
       {Answer(Whole())},
       "",
       true,
       1},
      {"206 never asked for: refused", "", kHash, {Answer(Part(0))}, "", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    if (!c.kept.empty()) Keep(c.kept, c.keptHash);
    TTlsPeer peer({}, c.replies);
    EXPECT_EQ(Get(peer, Target()), c.ok);
    peer.Stop();
    EXPECT_EQ(peer.Connections(), c.requests);
    EXPECT_EQ(RangeLine(peer.Received(0)), c.range);
    // A second request is always the plain one.
    if (c.requests > 1) {
      EXPECT_EQ(RangeLine(peer.Received(1)), "");
    }
    if (c.ok) {
      EXPECT_EQ(dir_.Read("module.zip"), kArchive);
      EXPECT_EQ(dir_.Entries(), Names{"module.zip"});
      EXPECT_EQ(fileName_, "r.zip");
    } else {
      EXPECT_EQ(dir_.Entries(), Names{});
    }
  }
}

TEST_F(DownloadTest, ACutDownloadKeepsWhatArrivedAndTheNextOneResumes) {
  {
    TTlsPeer cut(
        {}, {{Step::ReadUntil("fileid=REPORT"), Step::Send(Whole().substr(0, Whole().size() - 10)),
              Step::Pause(100), Step::Reset()}});
    EXPECT_FALSE(Get(cut, Target("sha256:" + Sha256Hex(kArchive))));
  }
  EXPECT_EQ(dir_.Read("module.zip.part"), "0123456789");
  // The identity names the record and the very file it belongs to.
  EXPECT_EQ(dir_.Read("module.zip.part.id"),
            DownloadIdentity(kId, "sha256:" + Sha256Hex(kArchive), 20) +
                FileTag(dir_.File("module.zip.part")));
  EXPECT_TRUE(Logged("Get File: no archive (request failed, status 200"));
  // The digest covers the kept part read back from the disk.
  TTlsPeer resumed({}, {Answer(Part(10))});
  EXPECT_TRUE(Get(resumed, Target("sha256:" + Sha256Hex(kArchive))));
  EXPECT_EQ(RangeLine(resumed.Received(0)), "Range: bytes=10-");
  EXPECT_EQ(dir_.Read("module.zip"), kArchive);
  EXPECT_EQ(dir_.Entries(), Names{"module.zip"});
}

TEST_F(DownloadTest, DigestRules) {
  std::string upper = Sha256Hex(kArchive);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string hash;
    bool ok;
  };
  const Case cases[] = {
      {"matching digest", "sha256:" + Sha256Hex(kArchive), true},
      {"matching digest, upper case", "SHA256:" + upper, true},
      {"other digest", "sha256:" + Sha256Hex("something else"), false},
      {"not a digest: 63 digits", "sha256:" + Sha256Hex("x").substr(1), true},
      {"not a digest: opaque text", "2026-12-01", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    log_.clear();
    TTlsPeer peer({}, {Answer(Whole())});
    EXPECT_EQ(Get(peer, Target(c.hash)), c.ok);
    EXPECT_EQ(dir_.Entries(), c.ok ? Names{"module.zip"} : Names{});
    if (!c.ok) {
      EXPECT_TRUE(
          Logged("Get File: digest mismatch (expected sha256:" + Sha256Hex("something else") +
                 ", received sha256:" + Sha256Hex(kArchive) + ")"));
    }
  }
}

TEST_F(DownloadTest, SizeBoundsStopTheDownload) {
  // A 10-byte record may bring at most 16 MiB + 20 bytes.
  const std::string huge =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Filename: r.zip\r\n";
  {
    TTlsPeer announced({}, {{Step::ReadUntil("fileid=REPORT"),
                             Step::Send(huge + "Content-Length: 104857600\r\n\r\n"),
                             Step::Repeat(std::string(16384, 'x'))}});
    EXPECT_FALSE(Get(announced, Target(kHash, 10)));
    EXPECT_TRUE(Logged("Get File: archive of 104857600 bytes is over the limit of 16777236 bytes"));
    EXPECT_EQ(dir_.Entries(), Names{});
  }
  {
    TTlsPeer endless({}, {{Step::ReadUntil("fileid=REPORT"),
                           Step::Send(huge + "Transfer-Encoding: chunked\r\n\r\n"),
                           Step::Repeat("4000\r\n" + std::string(16384, 'x') + "\r\n")}});
    EXPECT_FALSE(Get(endless, Target(kHash, 10)));
    EXPECT_TRUE(Logged("Get File: archive grew over the limit of 16777236 bytes"));
    EXPECT_EQ(dir_.Entries(), Names{});
    // The progress never went beyond the bound, and its total was the record's size.
    ASSERT_FALSE(progress_.empty());
    EXPECT_LE(progress_.back().first, 16777236);
    EXPECT_EQ(progress_.back().second, 10);
  }
}

// A full disk: a file size limit in a child process makes the write fail.
TEST_F(DownloadTest, AFullDiskFailsTheDownloadAndRemovesThePartial) {
  TTlsPeer peer({}, {Answer(Whole(std::string(1 << 20, 'z')))});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{65536, 65536};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool ok = Get(peer, Target(kHash, 1 << 20));
    const bool why =
        Logged("Get File: cannot write \"" + dir_.Dir() + "module.zip.part\": File too large");
    ::_exit(!ok && why ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir_.Entries(), Names{});
}

TEST_F(DownloadTest, LinksAtThePartialsNameAreNeverFollowed) {
  test::TTempDir outside;
  outside.Write("victim", "precious");
  // A link in place of the partial is removed, and the download starts afresh.
  std::filesystem::create_symlink(outside.File("victim"), dir_.File("module.zip.part"));
  {
    TTlsPeer peer({}, {Answer(Whole())});
    EXPECT_TRUE(Get(peer, Target()));
    EXPECT_EQ(RangeLine(peer.Received(0)), "");
  }
  EXPECT_EQ(outside.Read("victim"), "precious");
  EXPECT_EQ(dir_.Read("module.zip"), kArchive);
  // A link in place of the identity names no record: the partial goes.
  dir_.Write("module.zip.part", "0123456789");
  std::filesystem::create_symlink(outside.File("victim"), dir_.File("module.zip.part.id"));
  {
    TTlsPeer peer({}, {Answer(Whole())});
    EXPECT_TRUE(Get(peer, Target()));
    EXPECT_EQ(RangeLine(peer.Received(0)), "");
  }
  EXPECT_EQ(outside.Read("victim"), "precious");
  EXPECT_EQ(outside.Entries(), Names{"victim"});
  EXPECT_EQ(dir_.Entries(), Names{"module.zip"});
}

// A 206 completes the download only when it ends at the archive's end.
// One that stops short keeps what it brought for the next start; one that
// brings more than its range keeps only what was there before it.
TEST_F(DownloadTest, APartialReplyMustEndAtTheArchivesEnd) {
  std::string archive(272, '\0');
  for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>('a' + i % 26);
  const Lines head = {"Content-Type: application/octet-stream", "Filename: r.zip"};
  auto partial = [&](const std::string& range, const std::string& body) {
    Lines headers = head;
    headers.push_back("Content-Range: bytes " + range);
    return Reply("206 Partial Content", headers, body);
  };
  std::string chunked = "HTTP/1.1 206 Partial Content\r\n";
  for (const std::string& h : head) chunked += h + "\r\n";
  chunked += "Content-Range: bytes 100-199/272\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 100; at < archive.size(); at += 43) {
    const std::string piece = archive.substr(at, 43);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* what;
    std::string reply;
    std::size_t keptAfter;
    std::string logged;
  };
  const Case cases[] = {
      {"ends before the total it names", partial("100-199/272", archive.substr(100, 100)), 200,
       "Get File: partial reply ended at 200 of 272 bytes"},
      {"no total, ends before the record's size", partial("100-199/*", archive.substr(100, 100)),
       200, "Get File: partial reply ended at 200 of 272 bytes"},
      {"brings more than its range", chunked, 100,
       "Get File: partial reply longer than its range (ends at 200)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    log_.clear();
    Keep(archive.substr(0, 100), kHash, 272);
    {
      TTlsPeer peer({}, {Answer(c.reply)});
      EXPECT_FALSE(Get(peer, Target(kHash, 272)));
      EXPECT_EQ(RangeLine(peer.Received(0)), "Range: bytes=100-");
    }
    EXPECT_TRUE(Logged(c.logged));
    EXPECT_EQ(dir_.Entries(), (Names{"module.zip.part", "module.zip.part.id"}));
    EXPECT_EQ(dir_.Read("module.zip.part"), archive.substr(0, c.keptAfter));
    // The next start asks for the rest and completes the archive.
    const std::string from = std::to_string(c.keptAfter);
    TTlsPeer rest({}, {Answer(partial(from + "-271/272", archive.substr(c.keptAfter)))});
    EXPECT_TRUE(Get(rest, Target(kHash, 272)));
    EXPECT_EQ(RangeLine(rest.Received(0)), "Range: bytes=" + from + "-");
    EXPECT_EQ(dir_.Read("module.zip"), archive);
    EXPECT_EQ(dir_.Entries(), Names{"module.zip"});
  }
}

// A partial is resumed only when it is the very file the launcher made: a
// plain file of this user with one link that its identity names. Anything
// else is left alone where it lies and the download starts afresh.
TEST_F(DownloadTest, OnlyTheLaunchersOwnPartialIsResumed) {
  const std::string part = "module.zip.part";
  const std::string id = DownloadIdentity(kId, kHash, 20);
  struct Case {
    const char* what;
    std::function<void(test::TTempDir&)> plant;
  };
  const Case cases[] = {
      {"hard link to a file elsewhere (identity of the current release)",
       [&](test::TTempDir& outside) {
         ASSERT_EQ(::link(outside.File("victim").c_str(), dir_.File(part).c_str()), 0);
         dir_.Write(part + ".id", id);
       }},
      {"hard link to a file elsewhere, identity naming that file",
       [&](test::TTempDir& outside) {
         ASSERT_EQ(::link(outside.File("victim").c_str(), dir_.File(part).c_str()), 0);
         dir_.Write(part + ".id", id + FileTag(dir_.File(part)));
       }},
      {"another user's partial",
       [&](test::TTempDir&) {
         Keep("0123456789");
         ASSERT_EQ(::chown(dir_.File(part).c_str(), 54321, 54321), 0);
       }},
      {"identity naming another file",
       [&](test::TTempDir& outside) {
         dir_.Write(part, "0123456789");
         dir_.Write(part + ".id", id + FileTag(outside.File("victim")));
       }},
      {"identity with two links",
       [&](test::TTempDir& outside) {
         Keep("0123456789");
         outside.Write("id", dir_.Read(part + ".id"));
         std::filesystem::remove(dir_.File(part + ".id"));
         ASSERT_EQ(::link(outside.File("id").c_str(), dir_.File(part + ".id").c_str()), 0);
       }},
      {"identity that names no file (an earlier release's)",
       [&](test::TTempDir&) {
         dir_.Write(part, "0123456789");
         dir_.Write(part + ".id", id);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    test::TTempDir outside;
    outside.Write("victim", "0123456789");
    c.plant(outside);
    const Names before = outside.Entries();
    const std::string idBefore = outside.Read("id");
    TTlsPeer peer({}, {Answer(Whole())});
    EXPECT_TRUE(Get(peer, Target()));
    EXPECT_EQ(RangeLine(peer.Received(0)), "");
    EXPECT_EQ(dir_.Read("module.zip"), kArchive);
    EXPECT_EQ(dir_.Entries(), Names{"module.zip"});
    // Nothing outside was written to.
    EXPECT_EQ(outside.Read("victim"), "0123456789");
    EXPECT_EQ(outside.Read("id"), idBefore);
    EXPECT_EQ(outside.Entries(), before);
  }
}

// A FIFO where the identity should be is never opened (an open for reading
// would wait for a writer): the download goes on afresh. A watcher opens the
// FIFO for writing whenever a reader has it open, which also frees a reader
// that would otherwise wait for ever.
TEST_F(DownloadTest, AFifoAtTheIdentitysNameIsNeverOpened) {
  const std::string fifo = dir_.File("module.zip.part.id");
  dir_.Write("module.zip.part", "0123456789");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::atomic<bool> opened{false};
  std::thread watcher([&] {
    while (!done) {
      // Succeeds only while some reader has the FIFO open, or waits in open.
      // (The download later puts a plain file at that name: not counted.)
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      struct stat info {};
      if (fd >= 0) {
        if (::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) opened = true;
        ::close(fd);
      }
      ::usleep(1000);
    }
  });
  TTlsPeer peer({}, {Answer(Whole())});
  const bool ok = Get(peer, Target());
  done = true;
  watcher.join();
  EXPECT_FALSE(opened);
  EXPECT_TRUE(ok);
  EXPECT_EQ(RangeLine(peer.Received(0)), "");
  EXPECT_EQ(dir_.Read("module.zip"), kArchive);
  EXPECT_EQ(dir_.Entries(), Names{"module.zip"});
}

// Whatever other than a file sits at the partial's or the identity's name
// is removed (a directory with all it holds, links in it not followed), and
// the download goes on.
TEST_F(DownloadTest, NonFilesAtThePartialsNamesAreRemoved) {
  const std::string part = "module.zip.part";
  struct Case {
    const char* what;
    std::string name;  // where it stands
    std::function<void(test::TTempDir&)> plant;
  };
  const Case cases[] = {
      {"a directory with files and links at the partial's name", part,
       [&](test::TTempDir& outside) {
         std::filesystem::create_directories(dir_.File(part + "/sub"));
         dir_.Write(part + "/a", "a");
         std::filesystem::create_symlink(outside.File("victim"), dir_.File(part + "/link"));
         std::filesystem::create_directory_symlink(outside.path(), dir_.File(part + "/sub/dir"));
       }},
      {"a directory at the identity's name", part + ".id",
       [&](test::TTempDir&) {
         dir_.Write(part, "0123456789");
         std::filesystem::create_directories(dir_.File(part + ".id/x"));
       }},
      {"a FIFO at the partial's name", part,
       [&](test::TTempDir&) { ASSERT_EQ(::mkfifo(dir_.File(part).c_str(), 0600), 0); }},
      {"a link to a directory at the partial's name", part,
       [&](test::TTempDir& outside) {
         std::filesystem::create_directory_symlink(outside.path(), dir_.File(part));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    log_.clear();
    test::TTempDir outside;
    outside.Write("victim", "precious");
    c.plant(outside);
    TTlsPeer peer({}, {Answer(Whole())});
    bool ok = false;
    EXPECT_NO_THROW(ok = Get(peer, Target()));
    EXPECT_TRUE(ok);
    EXPECT_EQ(dir_.Read("module.zip"), kArchive);
    EXPECT_EQ(dir_.Entries(), Names{"module.zip"});
    EXPECT_TRUE(
        Logged("Get File: removed what was not a plain file at \"" + dir_.File(c.name) + "\""));
    EXPECT_EQ(outside.Entries(), Names{"victim"});
    EXPECT_EQ(outside.Read("victim"), "precious");
  }
}

// Sets or clears the immutable flag of a file; false where the file
// system or the user's rights do not allow it.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// What cannot be removed at the partial's name (a directory that holds an
// immutable file) is renamed aside, and the download goes on.
TEST_F(DownloadTest, WhatCannotBeRemovedIsMovedAside) {
  const std::string part = dir_.File("module.zip.part");
  std::filesystem::create_directory(part);
  dir_.Write("module.zip.part/stuck", "s");
  if (!SetImmutable(part + "/stuck", true)) GTEST_SKIP() << "no immutable files here";
  // The flag goes, wherever the file ends up, so the directory can be removed.
  struct Release {
    std::string part;
    ~Release() {
      SetImmutable(part + "/stuck", false);
      SetImmutable(part + ".aside-1/stuck", false);
    }
  } release{part};
  TTlsPeer peer({}, {Answer(Whole())});
  EXPECT_TRUE(Get(peer, Target()));
  EXPECT_EQ(dir_.Read("module.zip"), kArchive);
  EXPECT_EQ(dir_.Entries(),
            (Names{"module.zip", "module.zip.part.aside-1", "module.zip.part.aside-1/stuck"}));
  EXPECT_TRUE(Logged("Get File: cannot remove \"" + part +
                     "\" (Operation not permitted); moved it to \"" + part + ".aside-1\""));
}

TEST_F(DownloadTest, ProgressAndHeartbeat) {
  // The server thinks for half a second: the heartbeat beats meanwhile.
  TTlsPeer peer({}, {{Step::ReadUntil("fileid=REPORT"), Step::Pause(500),
                      Step::Send(Whole().substr(0, Whole().size() - 10)), Step::Pause(100),
                      Step::Send(kArchive.substr(10)), Step::Close()}});
  EXPECT_TRUE(Get(peer, Target(kHash, 0)));
  EXPECT_GE(beats_, 3);
  ASSERT_GE(progress_.size(), 2u);
  EXPECT_EQ(progress_.front(), std::make_pair(std::int64_t{0}, std::int64_t{20}));
  EXPECT_EQ(progress_.back(), std::make_pair(std::int64_t{20}, std::int64_t{20}));
  for (std::size_t i = 1; i < progress_.size(); ++i)
    EXPECT_GE(progress_[i].first, progress_[i - 1].first);
}

TEST_F(DownloadTest, AMissingDirectoryThrowsBeforeAnyTraffic) {
  TTlsPeer peer({}, {{Step::Hold()}});
  TDownloadTarget target = Target("sha256:" + Sha256Hex(kArchive));
  target.path = dir_.Dir() + "missing/module.zip";
  EXPECT_THROW(Get(peer, target), EDownloadFileError);
  EXPECT_EQ(peer.Connections(), 0u);
}

TEST_F(DownloadTest, NoReplyIsLoggedWithoutTheRequestsOwnTypeAndLength) {
  TTlsPeer peer({}, {{Step::ReadUntil("fileid=REPORT"), Step::Hold()}});
  server_.Timeout = 1000;
  EXPECT_FALSE(Get(peer, Target()));
  EXPECT_EQ(log_.back(), "Get File: no archive (request failed, no reply, code 10060)");
  EXPECT_EQ(dir_.Entries(), Names{});
}

TEST_F(DownloadTest, ConfigurationReplyIsCappedAt8MiB) {
  const std::string big(8 * 1024 * 1024 + 1, ' ');
  TTlsPeer peer({}, {{Step::ReadUntil("version=1.6.6"),
                      Step::Send(Reply("200 OK", {"Content-Type: text/xml"}, "<config>" + big)),
                      Step::Close()}});
  TRequestContext c = Context(peer);
  c.configUrl = "https://127.0.0.1:" + peer.PortText() + "/Servlet/FileConfig";
  EXPECT_FALSE(server_.GetConfig(c, server_.XmlDoc()));
}

}  // namespace
}  // namespace mervo

namespace mervo {
namespace {

long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A manual measurement, not a test: run with --gtest_also_run_disabled_tests
// in a build without sanitizers. Prints the peak RSS around a 64 MiB
// download with a length, then a chunked one (the in-process peer sends one
// 64 KiB piece over and over).
TEST_F(DownloadTest, DISABLED_MeasurePeakRssOf64MiBDownload) {
  const std::size_t piece = 65536;
  const std::size_t count = 1024;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nFilename: r.zip\r\n";
  const std::string bytes(piece, 'z');
  struct Case {
    const char* what;
    TPeerScript script;
  };
  const Case cases[] = {
      {"with a length",
       {Step::ReadUntil("fileid=REPORT"),
        Step::Send(head + "Content-Length: " + std::to_string(piece * count) + "\r\n\r\n"),
        Step::Repeat(bytes, count), Step::Close()}},
      {"chunked",
       {Step::ReadUntil("fileid=REPORT"), Step::Send(head + "Transfer-Encoding: chunked\r\n\r\n"),
        Step::Repeat("10000\r\n" + bytes + "\r\n", count), Step::Send("0\r\n\r\n"), Step::Close()}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    TTlsPeer peer({}, {c.script});
    const long before = PeakRssKiB();
    EXPECT_TRUE(Get(peer, Target(kHash, static_cast<std::int64_t>(piece * count))));
    const long after = PeakRssKiB();
    std::printf("%s: peak RSS before %ld KiB, after %ld KiB, archive %zu KiB\n", c.what, before,
                after, piece * count / 1024);
    EXPECT_EQ(std::filesystem::file_size(dir_.File("module.zip")), piece * count);
  }
}

}  // namespace
}  // namespace mervo
