// The other server kind's writer: its answers and reader, and that it lives in its own
// archive and in none of the packages.
#include "DbxBrenlowOracleMetaDataReader.h"
#include "DbxBrenlowOracleMetaDataWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

TEST(OracleMetaDataWriter, CapabilitiesAndItsReader) {
  TDBXBrenlowOracleMetaDataWriter writer;
  EXPECT_FALSE(writer.IsCatalogsSupported());
  EXPECT_TRUE(writer.IsSchemasSupported());
  EXPECT_FALSE(writer.IsMultipleStatementsSupported());
  EXPECT_TRUE(writer.IsIndexNamesGlobal());
  EXPECT_FALSE(writer.IsDescendingIndexConstraintsSupported());
  EXPECT_EQ(writer.GetAlterTableSupport(), 9197);
  EXPECT_EQ(writer.GetSqlRenameTable(), u"RENAME :TABLE_NAME TO :NEW_TABLE_NAME");
  TDBXBaseMetaDataReader* reader = writer.MetaDataReader();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->ClassType(), TDBXBrenlowOracleMetaDataReader::StaticClass());
  writer.Open();
  EXPECT_EQ(writer.MetaDataReader(), reader);
  // It keeps the framework's own alteration.
  UnicodeString buffer;
  TDBXTable columns(u"Columns", {});
  EXPECT_THROW(writer.MakeSqlAlter(buffer, TDBXTableRow(u"Tables", {}), &columns), TDBXError);
}

// The defined symbols of a file that name the writer.
int WriterSymbols(const std::string& path) {
  const std::string command = "nm -C --defined-only '" + path + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return -1;
  int count = 0;
  char line[4096];
  while (fgets(line, sizeof line, pipe.get()))
    if (std::string(line).find("TDBXBrenlowOracleMetaDataWriter") != std::string::npos) ++count;
  return count;
}

TEST(OracleMetaDataWriter, IsInItsOwnArchiveAndInNoPackage) {
  EXPECT_GT(WriterSymbols(HARLIX_ORACLE_WRITER_ARCHIVE), 0);
  for (const char* package : {HARLIX_PACKAGE_260, HARLIX_PACKAGE_290, HARLIX_PACKAGE_ARCHIVE}) {
    SCOPED_TRACE(package);
    // The package's own classes are there to be seen.
    const std::string command = "nm -C '" + std::string(package) +
                                "' 2>/dev/null | grep -c TDBXBrenlowPostgreSQLMetaDataWriter";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    char count[32] = {0};
    ASSERT_TRUE(fgets(count, sizeof count, pipe.get()));
    EXPECT_GT(std::stoi(count), 0);
    EXPECT_EQ(WriterSymbols(package), 0);
  }
}

}  // namespace
