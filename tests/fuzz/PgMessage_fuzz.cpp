// Fuzz target for the decoding of backend messages: the bytes after the first are what a
// server sends, read by the protocol 3.0 engine through its message loop, its error, notice,
// description and tag readers and the row road with a field callback. The first byte picks
// the request that is answered (and how finely the channel splits the bytes). The caller's
// handlers and field callback raise on some inputs (a payload or notice starting with '!', a
// value of three bytes), and once the input is used up every request must fail at once
// without a channel. Any failure must come back as an exception of the system; a crash, a
// hang or a sanitizer report is a bug.
#include "FuzzEngine.h"
#include "FuzzVio.h"
#include "PgSQLProtocol.h"
#include "RtlUnits.h"

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// Reads every value the way the converters do, exactly size bytes each.
void ReadValue(TPgBufferProvider& source, Integer size, Integer fieldNo) {
  if (size <= 0) return;
  switch (size) {
    case 1: source.ReadByte(); return;
    case 2: source.ReadInt16(); return;
    case 4: (fieldNo & 1) ? (void)source.ReadSingle() : (void)source.ReadInt32(); return;
    case 8: (fieldNo & 1) ? (void)source.ReadDouble() : (void)source.ReadInt64(); return;
    default: break;
  }
  if (fieldNo % 3 == 0) {
    Integer count = size;
    source.ReadStringAsBytes(count);
  } else {
    source.ReadString(size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitializeUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (!UnitsInitialized()) InitializeUnits();
  const int mode = data[0] & 7;
  const Integer chunk = (data[0] >> 3) == 0 ? 65536 : (data[0] >> 3);

  TPgSQLProtocol30 engine;
  engine.Net()->SetVio(std::make_unique<TFuzzVio>(data + 1, size - 1, chunk));
  engine.SetUseUnicode(true);
  engine.SetOnNotice([](TPgErrors& errors) {
    for (Integer i = 0; i < errors.Count(); ++i) {
      const UnicodeString& text = errors.GetError(i).Message();
      if (!text.empty() && text[0] == u'!') throw Exception(u"notice handler failed");
    }
  });
  engine.SetOnNotification([](const UnicodeString&, Integer, const UnicodeString& payload) {
    if (!payload.empty() && payload[0] == u'!') throw Exception(u"notification handler failed");
  });
  const TFetchFieldProc field = [](TPgBufferProvider& source, Integer sz, void*, Integer, Integer fieldNo) {
    ReadValue(source, sz, fieldNo);
    if (sz == 3) throw Exception(u"field callback failed");
  };
  const TBindParamProc bind = [](TPgSQLNet& net, Integer, TPgSQLItemDesc&) { net.WriteInt32(-1); };

  TPgSQLStatement stmt;
  FuzzConversation(engine, stmt, field, [&] {
    switch (mode) {
      case 0:
        engine.ExecuteStmt(&stmt, u"SELECT 1", qtUnknown);
        break;
      case 1:
        stmt.SetFetchAll(false);
        stmt.SetFetchRows(3);
        engine.ExecuteStmt(&stmt, u"SELECT 1", qtSelect);
        break;
      case 2:
        engine.PrepareStmt(&stmt, u"SELECT $1", qtSelect, {});
        engine.BindExecutePreparedStmt(&stmt, bind, true);
        break;
      case 3:
        engine.PrepareStmt(&stmt, u"INSERT INTO t VALUES ($1)", qtInsert, {23});
        engine.BindExecutePreparedStmt(&stmt, bind, false);
        break;
      case 4: {
        TPgSQLResultSet rs(&engine);
        rs.Open(u"SELECT VERSION()");
        break;
      }
      case 5:
        engine.Ping(true);
        break;
      default:
        engine.ProcessMessageQueue();
        break;
    }
  });
  return 0;
}
