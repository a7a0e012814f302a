// Runs the sqlite3 command-line program on a database file, so that tests can
// check what is on disk with a reader independent of our own layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/tempdir/temp_dir.h"

namespace mervo::testing {

using test::TTempDir;

// Feeds sql to "sqlite3 -batch dbFile" and returns what it printed (standard
// output and errors). Script and output are kept in the test's directory.
inline std::string RunSqlite3(const TTempDir& dir, const std::string& dbFile,
                              const std::string& sql) {
  dir.Write("cli-input.sql", sql);
  const std::string command = "sqlite3 -batch '" + dbFile + "' < '" + dir.File("cli-input.sql") +
                              "' > '" + dir.File("cli-output.txt") + "' 2>&1";
  const int rc = std::system(command.c_str());
  std::ifstream in(dir.File("cli-output.txt"), std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  EXPECT_EQ(rc, 0) << command << "\n" << out.str();
  return out.str();
}

}  // namespace mervo::testing
