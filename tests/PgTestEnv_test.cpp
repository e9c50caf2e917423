// The env file written by scripts/pg-test-server.sh reads back value for value, including
// quoting the script applies to paths with spaces and quotes.
#include "PgTestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

TEST(PgTestEnv, ReadsFixtureFileWhenEnvironmentHasNoServer) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("harlix-pgenv-" + std::to_string(::getpid()));
  {
    std::ofstream out(file);
    out << "export HARLIX_PG_HOST='127.0.0.1'\n"
        << "export HARLIX_PG_PORT='54321'\n"
        << "# comment\n"
        << "\n"
        << "export HARLIX_PG_CA='/tmp/dir with space/it'\\''s/ca.crt'\n"
        << "HARLIX_PG_DB=harlix_utf8\n"
        << "export HARLIX_PG_NOSSL_PORT='not a port'\n"
        << "export HARLIX_PG_LOG=''\n";
  }
  ::unsetenv("HARLIX_PG_PORT");
  ::setenv("HARLIX_PG_ENV_FILE", file.c_str(), 1);

  EXPECT_TRUE(PgServerAvailable());
  EXPECT_STREQ(PgEnv("HARLIX_PG_HOST"), "127.0.0.1");
  EXPECT_EQ(PgEnvPort("HARLIX_PG_PORT"), 54321);
  EXPECT_STREQ(PgEnv("HARLIX_PG_CA"), "/tmp/dir with space/it's/ca.crt");
  EXPECT_STREQ(PgEnv("HARLIX_PG_DB"), "harlix_utf8");
  EXPECT_EQ(PgEnvPort("HARLIX_PG_NOSSL_PORT"), 0);
  EXPECT_EQ(PgEnv("HARLIX_PG_LOG"), nullptr);
  EXPECT_EQ(PgEnv("HARLIX_PG_MISSING"), nullptr);

  // A server named in the environment wins, and the file's values are then not mixed in.
  ::setenv("HARLIX_PG_PORT", "6000", 1);
  ::setenv("HARLIX_PG_HOST", "127.0.0.2", 1);
  EXPECT_EQ(PgEnvPort("HARLIX_PG_PORT"), 6000);
  EXPECT_STREQ(PgEnv("HARLIX_PG_HOST"), "127.0.0.2");
  EXPECT_EQ(PgEnv("HARLIX_PG_CA"), nullptr);

  std::filesystem::remove(file);
}

}  // namespace
