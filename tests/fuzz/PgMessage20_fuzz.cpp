// Fuzz target for the decoding of what a protocol 2.0 server sends: messages without
// lengths, text errors, row descriptions, rows with a null bitmap (through the field
// callback and rebuilt for the read stream), the empty query of a ping, function results
// and the authentication requests of a login. The first byte picks the request that is
// answered (and how finely the channel splits the bytes). The field callback raises on a
// value of three bytes, and once the input is used up every request must fail at once. Any
// failure must come back as an exception of the system; a crash, a hang or a sanitizer
// report is a bug.
#include "FuzzEngine.h"
#include "FuzzVio.h"
#include "PgSQLProtocol.h"
#include "RtlUnits.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// Takes rows as the read stream does; a rebuilt row must hold one length and value per
// column of the result.
class TCheckingStream final : public IPgSQLReadStream {
public:
  explicit TCheckingStream(Integer columns) : FColumns(columns) {}
  void WriteNetData(TPgSQLProtocol&, Integer) override { std::abort(); }
  void WriteData(const void* source, Integer count) override {
    const auto* p = static_cast<const Byte*>(source);
    Integer at = 0;
    for (Integer i = 0; i < FColumns; ++i) {
      if (count - at < 4) std::abort();
      const Integer size = static_cast<Integer>(PgGetBE32(p + at));
      at += 4;
      if (size < -1 || (size > 0 && size > count - at)) std::abort();
      if (size > 0) at += size;
    }
    if (at != count) std::abort();
  }

private:
  Integer FColumns;
};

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

  TPgSQLProtocol20 engine;
  engine.Net()->SetVio(std::make_unique<TFuzzVio>(data + 1, size - 1, chunk));
  engine.SetUseUnicode(true);
  const TFetchFieldProc field = [](TPgBufferProvider& source, Integer sz, void*, Integer, Integer) {
    if (sz > 0) source.ReadString(sz);
    if (sz == 3) throw Exception(u"field callback failed");
  };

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
      case 2: {
        TPgSQLResultSet rs(&engine);
        rs.Open(u"SELECT VERSION()");
        break;
      }
      case 3:
        engine.Ping(true);
        break;
      case 4: {
        TPgSQLFuncParam result;
        engine.CallServerFunc(954, {}, result);
        break;
      }
      case 5: {
        Byte buffer[16];
        TPgSQLFuncParam result;
        result.DataType = fdtBuffer;
        result.VPointer = buffer;
        result.Size = sizeof buffer;
        engine.CallServerFunc(954, {}, result);
        break;
      }
      case 6: {
        engine.ExecuteStmt(&stmt, u"SELECT 1", qtUnknown);
        TCheckingStream stream(stmt.FFieldsCount);
        for (int i = 0; i < 64 && engine.ProtocolState() == psStmtFetching; ++i) {
          engine.PreFetchRow(&stmt, &stream);
          engine.ProcessMessageQueue();
        }
        break;
      }
      default:
        engine.Authenticate(u"alice", u"secret");
        engine.ProcessMessageQueue('Z');
        break;
    }
  });
  return 0;
}
