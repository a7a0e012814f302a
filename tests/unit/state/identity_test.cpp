// Tests of the installation's application ID over a counting in-memory store
// and over the real registry store file.
#include "state/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "codec/codec.h"
#include "tests/support/tempdir/temp_dir.h"

namespace mervo {
namespace {

using test::TTempDir;
using ::testing::MatchesRegex;

// Keeps values in memory and counts the writes.
class CountingStore : public IRegistryStore {
 public:
  // Every lookup is counted, and a pair that was never written reads as an empty string, which is
  // what a first run looks like to the loader.
  std::string ReadString(const std::string& keyPath, const std::string& valueName) override {
    ++reads;
    auto it = values.find({keyPath, valueName});
    return it == values.end() ? std::string() : it->second;
  }
  void WriteString(const std::string& keyPath, const std::string& valueName,
                   const std::string& value) override {
    // The count goes up before the refusal check, so writes also counts attempts that threw.
    ++writes;
    if (refuseWrites) throw ERegistryError("store is read-only");
    values[{keyPath, valueName}] = value;
  }

  // Keyed by the pair of key path and value name, so a second write to the same pair replaces the
  // first.
  std::map<std::pair<std::string, std::string>, std::string> values;
  int reads = 0;
  int writes = 0;
  bool refuseWrites = false;
};

// Must match, character for character, the key path under which the loader stores the ID, because
// the tests look the value up under exactly this pair.
const char kKey[] = "\\Software\\{8D3F6A21-4C7B-4E59-9B0A-61F2C5D8E374}";
// MatchesRegex must match the whole string, so only upper-case hex digits in 8-4-4-4-12 groups,
// wrapped in exactly one pair of braces, pass.
const char kGuidInBraces[] = "\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(IdentityTest, FirstRunCreatesAndLaterRunsReadWithoutWriting) {
  CountingStore store;
  const std::string id = LoadApplicationId(store);
  EXPECT_EQ(store.writes, 1);
  ASSERT_EQ(store.values.size(), 1u);
  const auto& [where, stored] = *store.values.begin();
  EXPECT_EQ(where.first, kKey);
  EXPECT_EQ(where.second, "4150504944");  // "APPID" in hexadecimal
  // 52 is the Base64 length of the 38-character braced GUID: 38 bytes make 13 groups of three (the
  // last one padded), and each group becomes 4 characters.
  EXPECT_EQ(stored.size(), 52u);
  const std::string decoded = Base64Decode(stored);
  EXPECT_THAT(decoded, MatchesRegex(kGuidInBraces));
  EXPECT_EQ("{" + id + "}", decoded);
  // 36 is 32 hex digits plus 4 hyphens, so the returned ID carries no braces.
  EXPECT_EQ(id.size(), 36u);

  EXPECT_EQ(LoadApplicationId(store), id);
  EXPECT_EQ(LoadApplicationId(store), id);
  // Later loads find the stored value, so the count stays at the single first-run write.
  EXPECT_EQ(store.writes, 1);

  CountingStore other;  // another machine gets another ID
  // A fresh empty store sends the loader down the generating path again, so the two IDs differ
  // only if each generation gives a new value.
  EXPECT_NE(LoadApplicationId(other), id);
}

TEST(IdentityTest, StoredValuesAreUsedAsFound) {
  const struct {
    const char* stored;
    const char* id;
  } cases[] = {
      // a GUID stored without braces comes back unchanged
      {"NkIyOUZDNDAtQ0E0Ny0xMDY3LUIzMUQtMDBERDAxMDY2MkRB", "6B29FC40-CA47-1067-B31D-00DD010662DA"},
      // lower-case digits are not normalised
      {"ezZiMjlmYzQwLWNhNDctMTA2Ny1iMzFkLTAwZGQwMTA2NjJkYX0=",
       "6b29fc40-ca47-1067-b31d-00dd010662da"},
      {"e3t3b3JkfX0=", "word"},  // "{{word}}": every leading and trailing brace goes
      {"e2FiYw==", "abc"},       // "{abc"
      {"YX1iew==", "a}b{"},      // inner braces stay
      {"e30=", ""},              // "{}"
      {"!!!!", ""},              // no Base64 digits: decodes to nothing
  };
  // Each case gets its own store, seeded directly, so the loader always finds an existing value
  // and must not generate one.
  for (const auto& c : cases) {
    CountingStore store;
    store.values[{kKey, "4150504944"}] = c.stored;
    EXPECT_EQ(LoadApplicationId(store), c.id) << c.stored;
    EXPECT_EQ(store.writes, 0) << c.stored;  // never replaced
    // The raw stored text stays byte for byte the same, even where it decodes to an empty ID or to
    // no bytes at all.
    EXPECT_EQ((store.values[{kKey, "4150504944"}]), c.stored);
  }
}

TEST(IdentityTest, UnwritableStoreRaises) {
  CountingStore store;
  store.refuseWrites = true;
  // The first write throws, and the loader passes ERegistryError on to the caller instead of
  // returning an ID it could not store.
  EXPECT_THROW(LoadApplicationId(store), ERegistryError);

  TTempDir dir;
  dir.Write("plain-file", "x");
  // The path runs through an ordinary file, so the directories for registry.ini cannot be created
  // and the store fails.
  TIniRegistryStore blocked(dir.File("plain-file/mervo-startup/registry.ini"));
  EXPECT_THROW(LoadApplicationId(blocked), ERegistryError);
}

TEST(IdentityTest, RealStoreKeepsTheIdBetweenRuns) {
  TTempDir dir;
  const std::string path = dir.File("data/mervo-startup/registry.ini");
  std::string id;
  {
    TIniRegistryStore store(path);
    id = LoadApplicationId(store);
  }
  EXPECT_THAT("{" + id + "}", MatchesRegex(kGuidInBraces));
  const std::string content = ReadFile(path);
  EXPECT_NE(content.find(std::string("[") + kKey + "]"), std::string::npos) << content;
  EXPECT_NE(content.find("4150504944=" + Base64Encode("{" + id + "}")), std::string::npos)
      << content;
  // Only the hex-encoded value name is written, so the plain name must not appear anywhere in the
  // file.
  EXPECT_EQ(content.find("APPID"), std::string::npos);

  // The modification time is taken first, so the second load below must leave both the content and
  // the file's time unchanged.
  const auto written = std::filesystem::last_write_time(path);
  TIniRegistryStore again(path);
  EXPECT_EQ(LoadApplicationId(again), id);
  EXPECT_EQ(ReadFile(path), content);
  EXPECT_EQ(std::filesystem::last_write_time(path), written);
}

}  // namespace
}  // namespace mervo
