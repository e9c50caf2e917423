// The metadata reader's collections on the real server, with the protocol engine standing in
// for the driver behind the provider context: each text gets the provider context's own marker
// rewriting, and every marker is bound as a text parameter (a left-out name as null).
#include "DbxBrenlowPostgreSQLMetaDataReader.h"
#include "MetaDataReaderCollections.h"
#include "PgSQLProtocol.h"
#include "PgTestConnect.h"
#include "PgTestEnv.h"

#include <gtest/gtest.h>

namespace {

// Runs the reader's SQL straight on the protocol engine. The engine is held by reference only, so
// it has to outlive this object.
class TPgEngineProviderContext : public TDBXProviderContext {
public:
  explicit TPgEngineProviderContext(TPgSQLProtocol30& engine) : P(engine) {}

  // Each call prepares, binds, fetches and unprepares its own statement. The rows are copied into
  // a table in memory, which is handed back standing on its first row.
  std::unique_ptr<TDBXTable> ExecuteQuery(UnicodeStringView sql,
                                          const std::vector<UnicodeString>& names,
                                          const std::vector<TDBXName>& values) override {
    const TDBXPositionalSql positional = RewriteNamedMarkers(sql);
    // The rewriting answers "CAST(? AS text)" per marker; the engine numbers its parameters.
    static constexpr char16_t kMarker[] = u"CAST(? AS text)";
    UnicodeString text;
    size_t from = 0;
    // The search resumes behind the previous marker, so the first "CAST(? AS text)" becomes
    // "CAST($1 AS text)" and the second "CAST($2 AS text)". This numbering is also the order of
    // the bound list below.
    for (size_t k = 0; k < positional.Markers.size(); ++k) {
      const size_t at = positional.Sql.find(kMarker, from);
      text += UnicodeStringView(positional.Sql).substr(from, at - from);
      text += u"CAST($" + IntToStr(static_cast<Integer>(k + 1)) + u" AS text)";
      from = at + std::char_traits<char16_t>::length(kMarker);
    }
    text += UnicodeStringView(positional.Sql).substr(from);

    std::vector<TDBXName> bound;
    for (const UnicodeString& marker : positional.Markers) {
      TDBXName value;
      // Names are compared without regard to case, and the loop runs on after a match, so the last
      // of several equal names wins.
      for (size_t p = 0; p < names.size(); ++p)
        if (SameText(names[p], marker)) value = values[p];
      bound.push_back(value);
    }

    TPgSQLStatement stmt;
    P.PrepareStmt(&stmt, text, qtSelect, {});
    // Format code 0 asks for a column in text form. It has to be set before the bind, because the
    // fetch callback reads each value as a string.
    for (Integer i = 0; i < stmt.FFieldsCount; ++i) stmt.FFields[i].FormatCode = 0;
    const TBindParamProc bind = [&](TPgSQLNet& net, Integer paramNo, TPgSQLItemDesc&) {
      const TDBXName& v = bound[static_cast<size_t>(paramNo)];
      if (!v) {
        // In a Bind message the length -1 means null and no bytes follow. An empty string is
        // different: it is sent with length 0.
        net.WriteInt32(-1);
        return;
      }
      const std::string bytes = ToUtf8(*v);
      net.EnterSizeBlock();
      net.WriteBytes(bytes.data(), 0, static_cast<Integer>(bytes.size()));
      net.LeaveSizeBlock(false);
    };
    std::vector<TDBXValueType> columns;
    for (Integer i = 0; i < stmt.FFieldsCount; ++i) columns.push_back({stmt.FFields[i].FieldName});
    auto table = std::make_unique<TDBXTable>(UnicodeString(), std::move(columns));
    const TFetchFieldProc fetch = [&](TPgBufferProvider& source, Integer size, void*, Integer,
                                      Integer fieldNo) {
      // Field 0 opens a new row, so this relies on a row's fields arriving in order from 0. A
      // negative size is a null, and the field is left unset.
      if (fieldNo == 0) table->Insert();
      if (size >= 0) table->SetValue(fieldNo, Variant(source.ReadString(size)));
    };
    P.BindExecutePreparedStmt(&stmt, bind, true);
    while (!stmt.FNoData)
      if (P.FetchStmt(&stmt, 500, 0, nullptr, fetch) == 0) break;
    P.UnPrepareStmt(&stmt);
    table->First();
    return table;
  }

  // Rows that the statement returns are fetched and dropped by an empty callback, so that it runs
  // to its end. The result is 0 whatever the statement did; callers get no row count from it.
  Int64 ExecuteStatement(UnicodeStringView sql) override {
    TPgSQLStatement stmt;
    P.ExecuteStmt(&stmt, UnicodeString(sql), qtUnknown);
    while (!stmt.FNoData)
      if (P.FetchStmt(&stmt, 500, 0, nullptr, [](auto&&...) {}) == 0) break;
    return 0;
  }
  // Only the product version is answered, and it comes from the engine's connection. Other names
  // give an empty string.
  UnicodeString GetVendorProperty(UnicodeStringView name) override {
    if (SameText(name, u"ProductVersion")) return P.ServerVersion();
    return {};
  }
  void StartTransaction() override { ExecuteStatement(u"BEGIN"); }
  void Commit() override { ExecuteStatement(u"COMMIT"); }
  void Rollback() override { ExecuteStatement(u"ROLLBACK"); }

private:
  TPgSQLProtocol30& P;
};

// Engine is declared before Context, so the context that refers to it is destroyed first.
class MetaDataReaderOverEngine : public MetaDataReaderServerTest {
protected:
  void SetUp() override {
    HARLIX_REQUIRE_PG_SERVER();
    Engine = PgConnect();
    Context = std::make_unique<TPgEngineProviderContext>(*Engine);
    CreateFixture();
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early. Context is then still null and there is no
    // fixture to drop.
    if (Context) DropFixture();
  }
  TDBXProviderContext& Base() override { return *Context; }
  const char* Tag() const override { return "e"; }

  std::unique_ptr<TPgSQLProtocol30> Engine;
  std::unique_ptr<TPgEngineProviderContext> Context;
};

HARLIX_METADATA_READER_TESTS(MetaDataReaderOverEngine)

TEST_F(MetaDataReaderOverEngine, IndexColumnsTextOfTheServersVersionIsTheCurrentOne) {
  auto r = Reader();
  EXPECT_GE(TDBXPostgreSQLMetaDataReader::ParseServerVersion(r->GetVersion()),
            (TDBXPostgreSQLMetaDataReader::TServerVersion{15, 0}));
  // indnkeyatts is the pg_index column that counts key columns without the INCLUDE ones. Finding
  // it shows that the text for newer servers was chosen.
  EXPECT_NE(r->GetSqlForIndexColumns().find(u"indnkeyatts"), UnicodeString::npos);
}

}  // namespace
