// One record's delta against a scripted piece service: the files it fetches
// are byte for byte the new release's, it moves only what differs (a patch
// for a rebuilt file, the range of a new or locally modified one), and every
// kind of failure leaves the record to the whole archive, remembered when a
// piece or the manifest failed its check.
#include "launcher/delta_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "launcher/sha256.h"
#include "tests/support/tempdir/temp_dir.h"
#include "tests/unit/launcher/delta_fixture.h"

namespace mervo {
namespace {

using test::MakePatch;
using test::MakeZip;
using test::ManifestText;
using test::ProgramLike;
using test::Rebuilt;
using test::TTempDir;
using test::ZipEntry;

// Serves a release's manifest, patches and archive from memory, and counts
// what it handed out.
class TScriptedPieces : public IDeltaService {
 public:
  // The manifest text served; GetManifest hands it out only while the request's reference carries
  // its digest and size, so the fixture changes it through SetManifest, which updates both
  // together.
  std::string manifest;
  std::map<std::string, std::string> patches;  // by digest
  std::string archive;
  bool serveManifest = true;
  std::string tamperPatch;  // a patch digest whose bytes come back changed
  bool tamperRanges = false;
  // requests counts every call of the three methods, refused ones included; bytes counts only
  // patch and range bytes offered to a writer, never the manifest, which is why the first test can
  // equal it to patchBytes plus rangeBytes.
  std::size_t requests = 0;
  std::uint64_t bytes = 0;

  TPieceStatus GetManifest(const TRequestContext&, const std::string&, const TManifestRef& ref,
                           std::string& out) override {
    ++requests;
    if (!serveManifest) return TPieceStatus::kAbsent;
    // The real client checks the digest and the size; so does this one.
    if (Sha256Hex(manifest) != ref.Sha256 || manifest.size() != ref.Size) {
      return TPieceStatus::kFailed;
    }
    out = manifest;
    return TPieceStatus::kOk;
  }
  // The announced size is checked before tampering and before any write, so a patch of the wrong
  // length fails without a byte reaching the writer.
  TPieceStatus GetPatch(const TRequestContext&, const std::string&, const std::string& sha256,
                        std::uint64_t size, const TPieceWriter& write) override {
    ++requests;
    const auto found = patches.find(sha256);
    if (found == patches.end()) return TPieceStatus::kAbsent;
    std::string data = found->second;
    if (data.size() != size) return TPieceStatus::kFailed;
    // A tampered patch whose own digest was made to match (the server's
    // word): only the result's check can catch it.
    if (sha256 == tamperPatch) data[data.size() / 2] ^= 0x40;
    bytes += data.size();
    return write(data) ? TPieceStatus::kOk : TPieceStatus::kFailed;
  }
  // Serves the inclusive span first..last: a 2500-byte range from the start arrives as first 0,
  // last 2499. The announced size must equal the archive's, so a plan built from a manifest of
  // another archive fails here.
  TPieceStatus GetRange(const TRequestContext&, const std::string&, std::uint64_t first,
                        std::uint64_t last, std::uint64_t size,
                        const TPieceWriter& write) override {
    ++requests;
    if (size != archive.size() || last >= size) return TPieceStatus::kFailed;
    std::string data = archive.substr(first, last - first + 1);
    if (tamperRanges) data[data.size() - 1] ^= 1;
    bytes += data.size();
    // Handed over in pieces, as a line does.
    for (std::size_t at = 0; at < data.size(); at += 1000) {
      if (!write(std::string_view(data).substr(at, 1000))) return TPieceStatus::kFailed;
    }
    return TPieceStatus::kOk;
  }
};

// Each test starts from the old release installed under app/ with a matching record, and a new
// release that rebuilds billing, changes readme.txt, keeps lib.so and data.bin as they were and
// adds new.txt and an empty empty.txt.
class DeltaUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = ProgramLike(400000, 31);
    oldRelease_ = {{"billing", program_, ZIP_CM_DEFLATE},
                   {"readme.txt", "version 1\n", ZIP_CM_DEFLATE},
                   {"lib.so", ProgramLike(150000, 32), ZIP_CM_DEFLATE},
                   {"data.bin", ProgramLike(20000, 33), ZIP_CM_STORE}};
    newRelease_ = oldRelease_;
    newRelease_[0].content = Rebuilt(program_, 34);
    newRelease_[1].content = "version 2\n";
    newRelease_.push_back({"new.txt", ProgramLike(30000, 35), ZIP_CM_DEFLATE});
    newRelease_.push_back({"empty.txt", "", ZIP_CM_STORE});
    pieces_.archive = MakeZip(dir_.File("new.zip"), newRelease_);
    const std::string patch = MakePatch(program_, newRelease_[0].content);
    pieces_.patches[Sha256Hex(patch)] = patch;
    // The patch line carries the target name, the old billing's digest, the patch size and the
    // patch digest; only an installed billing with exactly that digest can take the patch.
    patchLine_ = "patch billing " + Sha256Hex(program_) + " " + std::to_string(patch.size()) + " " +
                 Sha256Hex(patch);
    SetManifest(ManifestText(pieces_.archive, newRelease_, {patchLine_}));
    std::filesystem::create_directories(install_);
    for (const ZipEntry& e : oldRelease_) dir_.Write("app/" + e.name, e.content);
    for (const ZipEntry& e : oldRelease_) {
      // Each entry holds size, digest and stamp of the file as it lies now; rewriting a file later
      // changes its stamp, which is how ALocallyModifiedFileCostsThatFileOnly gets its modified
      // files.
      record_[e.name] = {e.content.size(), Sha256Hex(e.content), StampOf(install_, e.name)};
    }
  }
  void SetManifest(const std::string& text) {
    pieces_.manifest = text;
    request_.manifest = {Sha256Hex(text), text.size()};
  }
  // Refills every request field except manifest on each call, so a case may alter or clear the
  // manifest reference beforehand and it survives; a null record stands for an installation that
  // kept none.
  TDeltaOutcome Fetch(const TInstalledFiles* record) {
    request_.what = "Main Application";
    request_.hash = "sha256:" + Sha256Hex(pieces_.archive);
    request_.size = static_cast<std::int64_t>(pieces_.archive.size());
    request_.installDir = install_;
    request_.workDir = dir_.Dir() + "work/";
    request_.installed = record;
    request_.protectedNames = {"launcher", "startup.ini", kInstalledFilesName};
    request_.progress = [this](std::uint64_t received, std::uint64_t total) {
      progress_.push_back({received, total});
    };
    request_.log = [this](const std::string& line) { log_.push_back(line); };
    return FetchDelta(pieces_, {}, request_);
  }
  // name -> content of the files fetched.
  std::map<std::string, std::string> Fetched(const TDeltaOutcome& outcome) {
    std::map<std::string, std::string> files;
    for (const TDeltaFile& f : outcome.files) {
      std::string content;
      std::ifstream in(f.path, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      EXPECT_EQ(f.size, content.size()) << f.name;
      EXPECT_EQ(f.sha256, Sha256Hex(content)) << f.name;
      files[f.name] = content;
    }
    return files;
  }
  std::string NewContent(const std::string& name) const {
    for (const ZipEntry& e : newRelease_) {
      if (e.name == name) return e.content;
    }
    // "?" is content no entry has, so a fetched name missing from the new release fails the
    // comparison instead of matching.
    return "?";
  }
  bool WorkGone() const { return !std::filesystem::exists(dir_.Dir() + "work"); }

  TTempDir dir_;
  std::string install_ = dir_.Dir() + "app/";
  std::string program_;
  std::vector<ZipEntry> oldRelease_, newRelease_;
  std::string patchLine_;
  TScriptedPieces pieces_;
  TInstalledFiles record_;
  TDeltaRequest request_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
  std::vector<std::string> log_;
};

TEST_F(DeltaUpdate, MovesOnlyWhatDiffersAndGivesTheNewReleaseExactly) {
  // With the record, and without one (an installation made before it was
  // kept: every file is hashed once).
  for (const bool withRecord : {true, false}) {
    pieces_.bytes = 0;
    progress_.clear();
    const TDeltaOutcome outcome = Fetch(withRecord ? &record_ : nullptr);
    ASSERT_EQ(outcome.result, TDeltaResult::kFetched) << outcome.reason;
    const auto files = Fetched(outcome);
    EXPECT_EQ(files.size(), 4u);  // billing, readme.txt, new.txt, empty.txt
    for (const auto& [name, content] : files) EXPECT_TRUE(content == NewContent(name)) << name;
    EXPECT_EQ(outcome.unchanged, 2u);  // lib.so, data.bin
    EXPECT_EQ(outcome.patched, 1u);
    // Four fetched files less the one patched leaves three taken by range: readme.txt and the two
    // new files.
    EXPECT_EQ(outcome.ranged, 3u);
    // Without a record the four installed files must each be hashed once to learn what is there;
    // with a record and untouched stamps none is read.
    EXPECT_EQ(outcome.hashedFiles, withRecord ? 0u : 4u);
    EXPECT_EQ(outcome.recorded.size(), newRelease_.size());
    // What crossed the line is what the plan counted, and far less than the
    // archive.
    EXPECT_EQ(pieces_.bytes, outcome.patchBytes + outcome.rangeBytes);
    // The delta must move less than a quarter of the archive's size.
    EXPECT_LT(pieces_.bytes * 4, pieces_.archive.size());
    ASSERT_FALSE(progress_.empty());
    // The total reported is what the plan moves, not the archive's size, so in the final pair
    // received equals total.
    EXPECT_EQ(progress_.back().first, pieces_.bytes);
    EXPECT_EQ(progress_.back().second, pieces_.bytes);
    for (const TDeltaFile& f : outcome.files) {
      if (f.name == "billing") {
        EXPECT_EQ(f.mode, std::optional<std::uint32_t>(0755));
      } else {
        EXPECT_FALSE(f.mode.has_value()) << f.name;
      }
    }
  }
  const TDeltaOutcome outcome = Fetch(&record_);
  EXPECT_EQ(DeltaLogLine("Main Application", outcome),
            "Delta Main Application: 2 unchanged, 1 patched (" +
                std::to_string(outcome.patchBytes) + " bytes), 3 fetched whole (" +
                std::to_string(outcome.rangeBytes) + " bytes); the whole archive is " +
                std::to_string(pieces_.archive.size()) + " bytes");
}

TEST_F(DeltaUpdate, ALocallyModifiedFileCostsThatFileOnly) {
  // Both hand edits make the files differ from the record; billing's patch base is gone with its
  // old bytes, so neither file can be kept or patched.
  dir_.Write("app/lib.so", "changed by hand");
  dir_.Write("app/billing", program_ + "x");  // no base for its patch any more
  const TDeltaOutcome outcome = Fetch(&record_);
  ASSERT_EQ(outcome.result, TDeltaResult::kFetched) << outcome.reason;
  EXPECT_EQ(outcome.modifiedFiles, 2u);
  EXPECT_EQ(outcome.unchanged, 1u);  // data.bin
  EXPECT_EQ(outcome.patched, 0u);
  const auto files = Fetched(outcome);
  EXPECT_EQ(files.size(), 5u);
  EXPECT_TRUE(files.at("lib.so") == NewContent("lib.so"));
  EXPECT_TRUE(files.at("billing") == NewContent("billing"));
}

TEST_F(DeltaUpdate, FailuresLeaveTheRecordToTheWholeArchive) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    TDeltaResult result;
    std::string reason;
  };
  // One byte longer than the real archive, so a manifest built for it describes an archive of
  // another size.
  const std::string otherArchive(pieces_.archive.size() + 1, 'x');
  const Case cases[] = {
      {"no manifest announced", [this] { request_.manifest = {}; }, TDeltaResult::kNoDelta,
       "no manifest announced"},
      {"an older server", [this] { pieces_.serveManifest = false; }, TDeltaResult::kNoDelta,
       "the server has no manifest"},
      {"a manifest other than announced", [this] { request_.manifest.Sha256 = Sha256Hex("other"); },
       TDeltaResult::kFailed, "the manifest did not arrive as announced"},
      {"an unreadable manifest", [this] { SetManifest("MERVO-MANIFEST 2\n"); },
       TDeltaResult::kFailed, "unreadable manifest: "},
      {"a manifest of another archive",
       [&] { SetManifest(ManifestText(otherArchive, newRelease_, {})); }, TDeltaResult::kFailed,
       "the manifest describes another archive"},
      {"a tampered patch", [this] { pieces_.tamperPatch = pieces_.patches.begin()->first; },
       TDeltaResult::kFailed, "billing: "},
      {"a patch the server does not have", [this] { pieces_.patches.clear(); },
       TDeltaResult::kFailed, "billing: patch "},
      {"a tampered range", [this] { pieces_.tamperRanges = true; }, TDeltaResult::kFailed,
       "range "},
  };
  for (const Case& c : cases) {
    // SetUp rebuilds archive, patch, manifest and installed files; the service fields it never
    // assigns are reset by hand below, since an earlier case may have changed them.
    SetUp();
    request_ = {};
    SetManifest(pieces_.manifest);
    pieces_.serveManifest = true;
    pieces_.tamperPatch.clear();
    pieces_.tamperRanges = false;
    c.arrange();
    const TDeltaOutcome outcome = Fetch(&record_);
    EXPECT_EQ(outcome.result, c.result) << c.what;
    // rfind at position 0 tests that the reason begins with the expected text, so a case may give
    // just a prefix and leave the detail open.
    EXPECT_EQ(outcome.reason.rfind(c.reason, 0), 0u) << c.what << ": " << outcome.reason;
    EXPECT_TRUE(outcome.files.empty()) << c.what;
    EXPECT_TRUE(WorkGone()) << c.what;
    // The installed files are never touched by a delta.
    for (const ZipEntry& e : oldRelease_) EXPECT_TRUE(dir_.Read("app/" + e.name) == e.content);
  }
}

TEST_F(DeltaUpdate, TheLaunchersOwnFilesAreNeverInAManifestsPlan) {
  std::vector<ZipEntry> release = newRelease_;
  // Two entries with names the request protects join the archive and its manifest; the fetch must
  // still succeed, fetching and recording neither, with one log line for each.
  release.push_back({"installed-files.lst", "MERVO-INSTALLED 1\n", ZIP_CM_STORE});
  release.push_back({"launcher", "not the launcher", ZIP_CM_DEFLATE});
  pieces_.archive = MakeZip(dir_.File("own.zip"), release);
  SetManifest(ManifestText(pieces_.archive, release, {}));
  const TDeltaOutcome outcome = Fetch(&record_);
  ASSERT_EQ(outcome.result, TDeltaResult::kFetched) << outcome.reason;
  const auto files = Fetched(outcome);
  EXPECT_EQ(files.count("installed-files.lst"), 0u);
  EXPECT_EQ(files.count("launcher"), 0u);
  for (const TRecordedContent& r : outcome.recorded) {
    EXPECT_TRUE(r.name != "launcher" && r.name != "installed-files.lst") << r.name;
  }
  EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                          [](const std::string& l) {
                            return l.find("would replace a file of the launcher") !=
                                   std::string::npos;
                          }),
            2);
}

TEST_F(DeltaUpdate, AWholeArchiveThatCostsLessIsNoDelta) {
  // Nothing installed: every entry by range costs about the archive.
  for (const ZipEntry& e : oldRelease_) std::filesystem::remove(install_ + e.name);
  const TDeltaOutcome outcome = Fetch(nullptr);
  EXPECT_EQ(outcome.result, TDeltaResult::kNoDelta);
  EXPECT_EQ(outcome.reason, "the whole archive costs less");
  // The decision comes from the manifest alone: no patch or range is requested once the whole
  // archive is found cheaper.
  EXPECT_EQ(pieces_.requests, 1u);  // the manifest alone
}

TEST(DeltaWork, ALinkInPlaceOfTheWorkFolderIsRemovedNotFollowed) {
  TTempDir dir;
  std::filesystem::create_directories(dir.File("elsewhere"));
  dir.Write("elsewhere/keep.txt", "keep");
  std::filesystem::create_directory_symlink(dir.File("elsewhere"), dir.File("main.zip.delta"));
  RemoveDeltaWork(dir.Dir() + "main.zip.delta/");
  // symlink_status looks at the link itself; exists on the plain path would follow the link to the
  // folder, which must stay.
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(dir.File("main.zip.delta"))));
  EXPECT_EQ(dir.Read("elsewhere/keep.txt"), "keep");
  // A real one goes with its files.
  std::filesystem::create_directories(dir.File("w"));
  dir.Write("w/entry-0", "x");
  RemoveDeltaWork(dir.Dir() + "w/");
  EXPECT_FALSE(std::filesystem::exists(dir.File("w")));
}

TEST(DeltaRefused, RemembersOneReleasePerRecord) {
  TTempDir dir;
  const std::string path = dir.File(kDeltaRefusedName);
  EXPECT_FALSE(DeltaRefused(path, "MAIN", "2.0", "sha256:aa"));
  ASSERT_TRUE(RememberDeltaRefused(path, "MAIN", "2.0", "sha256:aa"));
  ASSERT_TRUE(RememberDeltaRefused(path, "REPORT", "1 0", "h\nx"));
  EXPECT_TRUE(DeltaRefused(path, "MAIN", "2.0", "sha256:aa"));
  EXPECT_TRUE(DeltaRefused(path, "REPORT", "1 0", "h\nx"));
  // Another release of the record tries deltas again.
  EXPECT_FALSE(DeltaRefused(path, "MAIN", "2.1", "sha256:aa"));
  EXPECT_FALSE(DeltaRefused(path, "MAIN", "2.0", "sha256:bb"));
  // A later failure of the record replaces its earlier one.
  ASSERT_TRUE(RememberDeltaRefused(path, "MAIN", "2.1", "sha256:bb"));
  EXPECT_FALSE(DeltaRefused(path, "MAIN", "2.0", "sha256:aa"));
  EXPECT_TRUE(DeltaRefused(path, "MAIN", "2.1", "sha256:bb"));
  EXPECT_TRUE(DeltaRefused(path, "REPORT", "1 0", "h\nx"));
  // A damaged file refuses nothing.
  dir.Write(kDeltaRefusedName, std::string("\0\xff junk", 7));
  EXPECT_FALSE(DeltaRefused(path, "MAIN", "2.1", "sha256:bb"));
}

}  // namespace
}  // namespace mervo
