// The PostgreSQL record set: execute and describe, field types per column, the block fetch
// (first block straight from the wire buffer, the synchronous prefetch of the rest of a
// batch, or the engine's background reader), complex fields and further result sets.
#include "PgClasses.h"

#include "KyProps.h"
#include "MemDataSlots.h"
#include "PgConverters.h"
#include "PgObjects.h"
#include "PgSQLReader.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// The most rows a synchronous prefetch reads ahead of a block.
constexpr Integer MaxPrefetchRows = 50;

// Adopts a lock that LockProtocol has already taken and releases it on scope exit, also when an
// exception passes through. Copying is deleted because a second copy would unlock the same engine
// twice. FetchBlock takes the lock for the first block while ExecFetch still holds it, so the lock
// has to be re-entrant within one thread.
class TEngineLock {
public:
  explicit TEngineLock(TPgSQLProtocol* engine) : FEngine(engine) {}
  TEngineLock(const TEngineLock&) = delete;
  TEngineLock& operator=(const TEngineLock&) = delete;
  ~TEngineLock() { TPgSQLCommand::UnlockProtocol(FEngine); }

private:
  TPgSQLProtocol* FEngine;
};

// Lists the types whose record slot points to a shared object. Both IsSharedObjectDataType and
// FreeComplexField consult it, so a code added here also changes how record memory is released.
bool IsPgObjectCode(Word t) {
  switch (t) {
    case dtCursor:
    case dtPgNumeric:
    case dtPgDate:
    case dtPgTime:
    case dtPgTimeStamp:
    case dtPgInterval:
    case dtPgTimeStampTZ:
    case dtPgPoint:
    case dtPgLSeg:
    case dtPgBox:
    case dtPgPath:
    case dtPgPolygon:
    case dtPgCircle:
    case dtPgLine:
    case dtPgGeometry:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- Class information ----------------------------------------------------------------------------

const TFieldDescClass& TPgSQLRecordSetDataClass::GetFieldDescType() const {
  return TFieldDescClassOf<TPgSQLFieldDesc>::Instance();
}

bool TPgSQLRecordSetDataClass::IsBlobDataType(Word dataType) const {
  return dataType == dtPgLargeObject || TKyRecordSetDataClass::IsBlobDataType(dataType);
}

bool TPgSQLRecordSetDataClass::IsObjectDataType(Word dataType) const { return dataType == dtObject; }

bool TPgSQLRecordSetDataClass::IsSharedObjectDataType(Word dataType) const {
  return IsBlobDataType(dataType) || IsObjectDataType(dataType) || IsPgObjectCode(dataType);
}

// The function-local static is built on the first call, and C++ guarantees that concurrent first
// calls construct it once.
const TPgSQLRecordSetDataClass& TPgSQLRecordSetDataClass::Instance() {
  static const TPgSQLRecordSetDataClass cls;
  return cls;
}

// ---- Construction and binding --------------------------------------------------------------------

TPgSQLRecordSet::TPgSQLRecordSet() {
  FFetchAll = true;
  FFetchRows = 25;
  // This callback is handed to both the engine and the read stream, so directly fetched and
  // prefetched rows are decoded by the same code. It captures this, so it must not be called after
  // the record set is gone.
  FFetchProc = [this](TPgBufferProvider& source, Integer size, void* block, Integer rowNo, Integer fieldNo) {
    ReceiveFetchBuffer(source, size, block, rowNo, fieldNo);
  };
}

TPgSQLRecordSet::~TPgSQLRecordSet() {
  try {
    Close();
    if (FPrepared) UnPrepare();
  } catch (...) {
    // A destructor lets nothing out.
  }
  // Close and UnPrepare may have failed above, so the command gets its own chance to unprepare.
  // Its back pointer is then cleared whatever happened, so that it does not keep pointing at a
  // destroyed record set.
  if (FCommand) {
    TPgSQLCommand* command = GetPgCommand();
    try {
      if (command->GetPrepared()) command->Unprepare();
    } catch (...) {
    }
    command->SetRecordSet(nullptr);
  }
}

void TPgSQLRecordSet::CreateCommand() { SetCommand(std::make_unique<TPgSQLCommand>()); }

void TPgSQLRecordSet::SetCommand(std::unique_ptr<TKyCommand> value) {
  // GetPgCommand casts without a check, so a command of another class has to be stopped here. Null
  // is accepted and simply leaves no back pointer to set.
  KY_ASSERT(value == nullptr || dynamic_cast<TPgSQLCommand*>(value.get()) != nullptr);
  TKyRecordSet::SetCommand(std::move(value));
  if (FCommand) static_cast<TPgSQLCommand*>(FCommand.get())->SetRecordSet(this);
}

TPgSQLCommand* TPgSQLRecordSet::GetPgCommand() { return static_cast<TPgSQLCommand*>(GetCommand()); }

TPgSQLConnection* TPgSQLRecordSet::UsedConnection() { return GetPgCommand()->GetUsedConnection(); }

void TPgSQLRecordSet::CalcPrefetchRows(TPgSQLStatement* stmt) const {
  // Caps the read-ahead: the default of 25 fetch rows gives 25 prefetch rows, while 200 fetch rows
  // give 50.
  stmt->SetPrefetchRows(std::min(FFetchRows, MaxPrefetchRows));
}

bool TPgSQLRecordSet::SetProp(Integer Prop, const Variant& Value) {
  TPgSQLCommand* command = GetPgCommand();
  switch (Prop) {
    case prFetchRows: {
      // The base class goes first because the lines below read FFetchRows. A statement that
      // already exists gets the new size at once, along with a prefetch limit derived from it.
      TKyRecordSet::SetProp(Prop, Value);
      if (FFetchCursor && FFetchCursor->GetStmtHandle()) {
        TPgSQLStatement* stmt = FFetchCursor->GetStmtHandle();
        stmt->SetFetchRows(FFetchRows);
        CalcPrefetchRows(stmt);
      }
      return true;
    }
    case prUnpreparedExecute:
    case prOIDAsInt:
    case prUseParamTypes:
      return command->SetProp(Prop, Value);
    case prCursorAsString:
      FCursorAsString = Value.AsBoolean();
      return true;
    case prUnknownAsString:
      FUnknownAsString = Value.AsBoolean();
      return true;
    case prCursorWithHold: {
      const bool v = Value.AsBoolean();
      // The flag reaches the statement in ExecCommand, so a statement prepared under the old value
      // is given up before the flag changes. Setting the same value again keeps the preparation.
      if (v != FCursorWithHold) UnPrepare();
      FCursorWithHold = v;
      return true;
    }
    case prCommandTimeout:
      return command->SetProp(Prop, Value);
    case prPrefetchRows:
      FPrefetchRows = Value.AsInteger();
      return true;
    default:
      return TKyRecordSet::SetProp(Prop, Value);
  }
}

bool TPgSQLRecordSet::GetProp(Integer Prop, Variant& Value) {
  Value.Clear();
  TPgSQLCommand* command = GetPgCommand();
  switch (Prop) {
    case prUnpreparedExecute:
    case prOIDAsInt:
    case prUseParamTypes:
    case prDistinctParams:
    case prCommandTimeout:
      return command->GetProp(Prop, Value);
    case prCursorAsString:
      Value = FCursorAsString;
      return true;
    case prUnknownAsString:
      Value = FUnknownAsString;
      return true;
    case prCursorWithHold:
      Value = FCursorWithHold;
      return true;
    case prCacheBlobs:
      Value = FCacheBlobs;
      return true;
    case prDeferredBlobRead:
      Value = FDeferredBlobRead;
      return true;
    case prFieldsAsText:
      Value = false;
      return true;
    case prPrefetchRows:
      Value = FPrefetchRows;
      return true;
    default:
      return TKyRecordSet::GetProp(Prop, Value);
  }
}

// ---- Prepare and execute ---------------------------------------------------------------------------

void TPgSQLRecordSet::Prepare() {
  if (FPrepared) return;
  // Set before the base class prepares, so that code running inside the preparation already sees
  // it, and taken back if the preparation fails.
  FExplicitlyPrepared = true;
  try {
    TKyRecordSet::Prepare();
  } catch (...) {
    FExplicitlyPrepared = false;
    throw;
  }
}

void TPgSQLRecordSet::InternalPrepare() {
  TKyRecordSet::InternalPrepare();
  InitFetchCursor();
}

void TPgSQLRecordSet::SetCommandTypeFromStmt() {
  TPgSQLCommand* command = GetPgCommand();
  command->SetCommandType(command->RowsReturn() ? ctCursor : ctStatement);
}

// Chooses the cursor the rows are read from and sets the command type. Usually that is the
// command's own cursor; when the command has output parameters and one of them holds a cursor, the
// rows come from that one instead. It runs after each preparation, and from ExecCommand for a
// command that was executed elsewhere.
void TPgSQLRecordSet::InitFetchCursor() {
  TPgSQLCommand* command = GetPgCommand();
  if (command->NativeCursor()) {
    bool hasOut = false;
    for (Integer i = 0; i < command->GetParams().Count(); ++i) {
      const TParamDirection d = command->GetParams().GetItems(i)->GetParamType();
      hasOut = hasOut || d == pdOutput || d == pdInputOutput || d == pdResult;
    }
    if (TPgCursor* ref = hasOut ? command->GetFirstCursor() : nullptr) {
      try {
        // The output cursor gets its value from running the command, so the command must be
        // executed before it can switch to that cursor and be prepared again for it.
        if (command->GetCursorState() < csExecuted) command->Execute();
        command->SetCursor(ref);
        command->Prepare();
      } catch (...) {
        // Detach the output cursor before unpreparing, so that a failure leaves the command on its
        // own cursor. An error from Unprepare is swallowed to let the first one reach the caller.
        command->SetCursor(nullptr);
        try {
          command->Unprepare();
        } catch (...) {
        }
        throw;
      }
    }
  }
  FFetchCursor = command->GetCursorRef();
  // With the extended protocol the prepared statement already tells whether it returns rows. A
  // simple query does not know this before it runs, so it gets a provisional type here, which
  // ExecCommand replaces after execution.
  if (!command->GetUseSimpleProtocol())
    SetCommandTypeFromStmt();
  else
    command->SetCommandType(command->NativeCursor() ? ctStatement : ctCursor);
}

void TPgSQLRecordSet::InternalUnPrepare() {
  TPgSQLCommand* command = GetPgCommand();
  // An output cursor is unprepared while it is still attached and then detached, on failure too.
  // After that the base class can release the command's own preparation.
  if (!command->NativeCursor()) {
    try {
      command->Unprepare();
    } catch (...) {
      command->SetCursor(nullptr);
      throw;
    }
    command->SetCursor(nullptr);
  }
  TKyRecordSet::InternalUnPrepare();
  command->SetCommandType(ctUnknown);
  FExplicitlyPrepared = false;
  FFetchCursor = nullptr;
  FBackgroundRead = false;
}

// Runs the command with fetch settings that suit the way its rows will be read. A command left
// unprepared by the caller is prepared here, and that preparation is undone if execution fails or
// returns no rows.
void TPgSQLRecordSet::ExecCommand(Integer Iters, Integer Offset) {
  TPgSQLCommand* command = GetPgCommand();
  command->PrepareFetchConnection();
  // A command that is executed already (the rows of another command's statement, taken as
  // output parameters) only needs its fetch cursor.
  if (!FFetchCursor && command->GetCursorState() > csExecuting) InitFetchCursor();
  // Nothing is left to run: the rows are already waiting. This path does not reach the
  // after-execute handler.
  if (command->GetCursorState() > csExecuting && FFetchCursor) return;
  const bool wasPrepared = command->GetPrepared();
  if (!wasPrepared) InternalPrepare();
  try {
    TPgSQLStatement* stmt = FFetchCursor->GetStmtHandle();
    stmt->SetWithHold(FCursorWithHold);
    // The background reader serves block-wise fetching only: a describe run wants no rows, and
    // fetch-all reads everything anyway.
    FBackgroundRead = !FDescribeExecute && !FFetchAll && command->NeedReader();
    if (FFetchAll || FBackgroundRead) {
      // The reader takes the whole result off the wire by itself, so the server must not split it
      // into batches. Row limits of 0 go with that, and StartPrefetch does no synchronous
      // prefetch.
      stmt->SetFetchAll(true);
      stmt->SetFetchRows(0);
      stmt->SetPrefetchRows(0);
    } else {
      stmt->SetFetchAll(false);
      stmt->SetFetchRows(FFetchRows);
      CalcPrefetchRows(stmt);
    }
    TKyRecordSet::ExecCommand(Iters, Offset);
    // The simple query has now revealed its columns, so the provisional type from InitFetchCursor
    // can be replaced by the real one.
    if (command->GetUseSimpleProtocol()) SetCommandTypeFromStmt();
  } catch (...) {
    if (!wasPrepared) {
      try {
        InternalUnPrepare();
      } catch (...) {
      }
    }
    if (!FDescribeExecute && command->GetAfterExecute()) command->GetAfterExecute()(false);
    throw;
  }
  // Without rows there is nothing to fetch later. A statement that was prepared beforehand stays
  // prepared and only loses its portal; one prepared for this call is given up entirely.
  if (command->GetCommandType() != ctCursor) {
    if (wasPrepared)
      command->PerformClosePortal();
    else
      InternalUnPrepare();
  }
  if (!FDescribeExecute && command->GetAfterExecute()) command->GetAfterExecute()(true);
}

void TPgSQLRecordSet::ExecFetch(bool DisableInitFields) {
  FIsFetchStart = true;
  FPrefetchedRowCount = 0;
  // True means that the last prefetch reached its limit, so the server may hold more rows. With a
  // limit of 25, reading 25 rows gives true and reading 10 gives false, which marks the end of the
  // data. It starts as true because nothing has been prefetched yet.
  FAllRowsPrefetched = true;
  FNoFetchData = false;
  TPgSQLCommand* command = GetPgCommand();
  try {
    command->PrepareFetchConnection();
    // Held across the whole first fetch, so that no other command on this connection can slip in
    // between its steps.
    const TEngineLock lock(command->LockProtocol());
    TKyRecordSet::ExecFetch(DisableInitFields);
  } catch (...) {
    command->ReleaseFetchConnection(true);
    throw;
  }
}

void TPgSQLRecordSet::InternalOpen(bool DisableInitFields) {
  try {
    TKyRecordSet::InternalOpen(DisableInitFields);
  } catch (...) {
    ReleaseExtFieldsInfo();
    throw;
  }
  // Information that waited for the statement's rows.
  if (FExtFieldsInfoState.NeedInfo != efiNotNeed) LoadExtFieldsInfo();
}

void TPgSQLRecordSet::InternalClose() {
  TPgSQLCommand* command = GetPgCommand();
  if (FBackgroundRead && FFetchCursor && FFetchCursor->GetStmtHandle()) {
    // Stop the reader at once rather than wait for the rest of the result: the rows left on
    // the wire are read away by the engine's next request.
    if (auto* stream = dynamic_cast<TPgSQLReadStream*>(FFetchCursor->GetStmtHandle()->ReadStream())) {
      if (TPgSQLConnection* c = UsedConnection(); c && c->GetProtocol()) stream->Reset(c->GetProtocol());
    }
  }
  // The portal is closed while the fetch cursor still exists, because InternalUnPrepare below
  // clears it.
  command->PerformClosePortal();
  TKyRecordSet::InternalClose();
  if (!FPrepared) InternalUnPrepare();
}

bool TPgSQLRecordSet::NeedInitFieldsOnFetch() {
  // Rows of an output parameter's cursor have their own columns, so the fields are set up at fetch
  // time for them in every case.
  return GetPgCommand()->NativeCursor() ? TKyRecordSet::NeedInitFieldsOnFetch() : true;
}

bool TPgSQLRecordSet::NeedUnPrepareAfterFetch() { return !FPrepared; }

// ---- Field descriptors ------------------------------------------------------------------------------

void TPgSQLRecordSet::DescribeWithoutExecute() {
  // A simple query reveals its columns only by running; parse and describe the same text
  // instead, so that a statement with side effects (INSERT ... RETURNING, nextval) runs
  // only when it is opened.
  TPgSQLCommand* command = GetPgCommand();
  command->Prepare();
  TPgSQLConnection* c = UsedConnection();
  TPgSQLProtocol* engine = c->GetProtocol();
  TPgSQLStatement* stmt = command->GetStmt();
  // The error is kept until the block ends, so that it is reported after the engine lock is
  // released and the probe has been unprepared.
  std::optional<EPgError> failure;
  {
    const TEngineLock lock(command->LockProtocol());
    TPgSQLStatement probe;
    try {
      // The parameter values are already written into the text, which is why the parameter list is
      // empty. The probe is a separate statement, so the command's own one receives nothing but
      // the column descriptions.
      engine->PrepareStmt(&probe, command->GetFinalSQLWithParamValues(), qtSelect, {});
      stmt->FFields = probe.FFields;
      stmt->FFieldsCount = probe.FFieldsCount;
    } catch (const EPgError& e) {
      failure.emplace(e);
    }
    engine->UnPrepareStmt(&probe);
  }
  if (failure) c->ProcessInternalException(*failure, GetComponent());
  // The opened statement will run as a simple query, which sends every column as text, so the
  // probe's formats must not carry over.
  for (TPgSQLItemDesc& d : stmt->FFields) d.FormatCode = 0;
  command->SetCommandType(stmt->FFieldsCount > 0 ? ctCursor : ctStatement);
}

// Builds the field list from the server's column descriptions. An inactive command is prepared
// just for this and unprepared again on success or failure; one that is already active is
// described as it stands.
void TPgSQLRecordSet::CreateFieldDescs() {
  TPgSQLCommand* command = GetPgCommand();
  bool preparedHere = false;
  try {
    if (command->GetCursorState() == csInactive) {
      command->CheckConnection();
      if (command->UseSimpleProtocol()) {
        // No fields are made for such a block in simple mode, and the command is left unprepared.
        if (command->GetParsedSQLTypeOfCursor() == qtExecuteBlock) return;
        preparedHere = true;
        DescribeWithoutExecute();
      } else {
        preparedHere = true;
        InternalPrepare();
      }
    }
    if (command->GetCommandType() != ctCursor) throw Exception(UnicodeString(u"SQL statement doesn't return rows"));

    // DescribeWithoutExecute sets no fetch cursor, so in that case the columns are taken from the
    // command's own statement.
    TPgSQLStatement* stmt = FFetchCursor ? FFetchCursor->GetStmtHandle() : command->GetStmt();
    TPgSQLItemDescs& descs = UsedConnection()->GetProtocol()->DescribeFields(stmt);
    const auto count = static_cast<std::size_t>(std::max<Integer>(stmt->FFieldsCount, 0));
    // Maps a server column index to its position in FFields, with -1 for a column that has no
    // field. ReceiveFetchBuffer uses it to find the descriptor for each arriving value.
    FActualFields.assign(count, -1);
    for (std::size_t i = 0; i < count && i < descs.size(); ++i) {
      const TPgSQLItemDesc& d = descs[i];
      std::unique_ptr<TFieldDesc> made = CreateFieldDesc();
      auto* field = static_cast<TPgSQLFieldDesc*>(made.get());
      field->FName = d.FieldName;
      field->FActualName = d.FieldName;
      field->FFieldNo = static_cast<Word>(FFields->Count() + 1);
      field->FTableOID = d.TableOid;
      field->FTableCol = d.TableCol;
      // PostgreSQL reports table OID 0 for an expression such as count(*), and system columns have
      // negative numbers. Neither can be written back to a table.
      field->FUpdateable = d.TableOid != 0 && d.TableCol > 0;
      DetectFieldType(field, d);
      field->FActualFieldNo = static_cast<Integer>(i);
      FActualFields[i] = FFields->Count();
      FFields->Add(std::move(made));
    }
  } catch (...) {
    if (preparedHere) {
      try {
        InternalUnPrepare();
      } catch (...) {
      }
    }
    throw;
  }
  // Undo the temporary preparation before the extended field information is requested, so that the
  // request starts with the command in its former state.
  if (preparedHere) InternalUnPrepare();
  StartExtFieldsInfo();
}

void TPgSQLRecordSet::DetectFieldType(TPgSQLFieldDesc* field, const TPgSQLItemDesc& desc) {
  TPgSQLCommand* command = GetPgCommand();
  TPgSQLConnection* c = UsedConnection();
  TPgSQLTypes* types = c->GetTypes();
  Cardinal dbLength = 0;
  Integer scale = 0;
  types->DecodeTypeLength(static_cast<Integer>(desc.TypeOid), static_cast<Cardinal>(desc.TypeModifier), dbLength,
                          scale);
  // OIDs are 32 bits wide but the descriptor keeps 16, so larger ones are stored as 65535: 100000
  // becomes 65535 rather than wrapping to 34464. Type detection below uses the full OID.
  field->FDBType = static_cast<Word>(std::min<Cardinal>(desc.TypeOid, 0xFFFF));
  field->FDBLength = static_cast<Integer>(dbLength);
  field->FDBScale = scale;
  Word dataType = 0;
  Word subDataType = 0;
  Integer length = 0;
  Cardinal size = 0;
  bool fixed = false;
  TObjectType* objectType = nullptr;
  types->DetectDataType(static_cast<Integer>(desc.TypeOid), dataType, subDataType, static_cast<Integer>(dbLength),
                        length, scale, size, fixed, objectType, FLongStrings, FFlatBuffers, command->GetOIDAsInt(),
                        c->GetEnableBCD(), c->GetEnableFMTBCD(), FCursorAsString, FUnknownAsString, false);
  // A negative column number marks a system column. There, OID is the row's identifier and not a
  // reference to a large object, so it is read as a plain number.
  if (dataType == dtPgLargeObject && desc.TableCol < 0 && SameText(desc.FieldName, u"OID")) dataType = dtUInt32;
  // What Bind asked for (and the simple query always sends text).
  field->FIsTextMode = command->GetUseSimpleProtocol() || desc.FormatCode == 0;
  field->SetDataType(dataType);
  field->SetSubDataType(subDataType);
  // The length is clamped to 16 bits, so 100000 becomes 65535 and a negative length becomes 0. The
  // buffer size below is computed from this clamped value, which keeps the two in step.
  field->FLength = static_cast<Word>(std::clamp(length, 0, 65535));
  // Going through SmallInt keeps the sign in the bit pattern: a scale of -1 is stored as 0xFFFF
  // and reads back as -1 when taken as a SmallInt.
  field->FScale = static_cast<Word>(static_cast<SmallInt>(scale));
  field->FFixed = fixed;
  field->FSize = GetBufferSize(dataType, field->FLength);
}

// ---- Fetching -----------------------------------------------------------------------------------------

void TPgSQLRecordSet::ReceiveFetchBuffer(TPgBufferProvider& source, Integer size, void* fetchBlock, Integer rowNo,
                                         Integer fieldNo) {
  // The engine counts columns as the server sent them, so the number is translated through
  // FActualFields before the descriptor is looked up.
  auto* field =
      static_cast<TPgSQLFieldDesc*>(FFields->GetItems(FActualFields[static_cast<std::size_t>(fieldNo)]));
  Byte* rec = static_cast<Byte*>(
      TBlockManager::GetRecordPtr(BlockMan->GetItem(static_cast<TBlockHeader*>(fetchBlock), rowNo)));
  // The object is created before the null test, so a null value also has one in its slot.
  // FreeComplexField releases it later.
  if (field->FIsComplex) CreateComplexField(rec, field);
  // The PostgreSQL protocol marks a null with length -1. A length of 0 is an empty value and goes
  // on to the conversion.
  if (size == -1 || field->FActualFieldNo < 0) {
    *NullByte(field, rec) = 1;
    return;
  }
  *NullByte(field, rec) = 0;
  Byte* slot = rec + field->FDataOffset;
  void* dest = slot;
  void* heap = nullptr;
  Integer maxLength = field->FLength;
  if (field->FDataType == dtExtString) {
    // One extra byte leaves room for the terminator, so an empty string still takes one byte.
    heap = FStringHeap->NewBuf(size + 1);
    maxLength = size;
  } else if (field->FDataType == dtExtWideString) {
    // Sized for one UTF-16 unit per received byte plus a two-byte terminator, so 10 bytes reserve
    // 22. In UTF-8 even a four-byte character needs just two units, so the text fits.
    heap = FStringHeap->NewBuf(2 * size + 2);
    maxLength = size;
  }
  if (heap) dest = heap;
  const bool trim = field->FFixed && FTrimFixedChar;
  try {
    if (field->FIsTextMode)
      TPgTextConverter::ReadValue(source, size, dest, field->FDataType, field->FSubDataType, trim, *FSettings,
                                  maxLength);
    else
      TPgBinaryConverter::ReadValue(source, size, dest, field->FDataType, field->FSubDataType, trim, *FSettings,
                                    maxLength);
  } catch (...) {
    // The slot has not been written yet, so freeing the buffer here leaves no pointer to it in the
    // record.
    if (heap) FStringHeap->DisposeBuf(heap);
    *NullByte(field, rec) = 1;
    throw;
  }
  if (heap) memdata_slots::WritePtr(slot, heap);
  if (field->FHasValueLen) memdata_slots::WriteAs<Word>(rec + field->FOffset, static_cast<Word>(size));
}

void TPgSQLRecordSet::StartPrefetch(TPgSQLProtocol* engine, TPgSQLStatement* stmt) {
  auto* stream = dynamic_cast<TPgSQLReadStream*>(stmt->ReadStream());
  if (!stream) return;
  // Drop whatever the stream still holds from an earlier result, then give it the connection's
  // current text encoding before rows are read into it.
  stream->Reset(engine);
  stream->SetUseUnicode(engine->Net()->UseUnicode());
  stream->SetClientEncoding(engine->Net()->ClientEncoding());
  if (FBackgroundRead) {
    auto* reader = dynamic_cast<TPgSQLReader*>(engine->Reader());
    KY_ASSERT(reader != nullptr);
    reader->Run(*stream);
  } else if (stmt->PrefetchRows() > 0) {
    // A prefetch that stops short of its limit has met the end of the result, and FetchBlock then
    // asks the server for nothing more.
    FPrefetchedRowCount = stream->PrefetchStmt(*engine);
    FAllRowsPrefetched = FPrefetchedRowCount >= stmt->PrefetchRows();
  }
}

// Fills one block in one of three ways: the first block straight from the engine, later blocks
// from the background reader, or later blocks from prefetched rows topped up by the engine. It
// reports the row count and records in FNoFetchData whether the result has ended.
void TPgSQLRecordSet::FetchBlock(TBlockHeader* Block, bool, Integer& RowsObtained) {
  TPgSQLCommand* command = GetPgCommand();
  TPgSQLConnection* c = UsedConnection();
  TPgSQLProtocol* engine = c->GetProtocol();
  TPgSQLStatement* stmt = FFetchCursor->GetStmtHandle();
  const Integer fetchRows = Block->ItemCount;
  Integer rows = 0;
  if (FIsFetchStart) {
    // ExecFetch holds the lock already; the first block of a further result takes it here.
    const TEngineLock lock(command->LockProtocol());
    FSettings = &c->GetConverterSettings();
    FIsFetchStart = false;
    rows = engine->FetchStmt(stmt, fetchRows, 0, Block, FFetchProc);
    FNoFetchData = engine->NoData(stmt);
    if (!FNoFetchData) StartPrefetch(engine, stmt);
  } else if (FBackgroundRead) {
    // The reader owns the wire until the result ends; another request on this engine waits
    // for it in the engine lock.
    auto* stream = static_cast<TPgSQLReadStream*>(stmt->ReadStream());
    rows = stream->FetchStmt(*engine, fetchRows, Block, FFetchProc);
    FNoFetchData = stream->AllRowsRead();
  } else {
    // A later batch talks to the server: hold the engine lock so that another thread's
    // command on this connection cannot interleave its messages.
    const TEngineLock lock(command->LockProtocol());
    FSettings = &c->GetConverterSettings();
    auto* stream = dynamic_cast<TPgSQLReadStream*>(stmt->ReadStream());
    // Prefetched rows come before those still on the server, so they must be used up first to keep
    // the order. With 50 prefetched and a block of 200, the stream supplies 50 and the engine
    // continues from row 50.
    const Integer take = std::min(FPrefetchedRowCount, fetchRows);
    if (take > 0 && stream) {
      rows = stream->FetchStmt(*engine, take, Block, FFetchProc);
      FPrefetchedRowCount -= rows;
    }
    if (FPrefetchedRowCount > 0) {
      FNoFetchData = false;
    } else if (FAllRowsPrefetched) {
      // The prefetched rows filled the block exactly, as when 25 were waiting for a block of 25.
      // Whether more exist is unknown without asking the server, so the end is not reported and
      // the next call finds out.
      if (fetchRows - rows < 1) {
        FNoFetchData = false;
      } else {
        rows = engine->FetchStmt(stmt, fetchRows, rows, Block, FFetchProc);
        FNoFetchData = engine->NoData(stmt);
        if (!FNoFetchData && stmt->PrefetchRows() > 0 && stream) {
          // The previous prefetch may have left the end mark set, so it is cleared before the
          // stream is filled again.
          stream->SetIsLastRow(false);
          FPrefetchedRowCount = stream->PrefetchStmt(*engine);
          FAllRowsPrefetched = FPrefetchedRowCount >= stmt->PrefetchRows();
        }
      }
    } else {
      FNoFetchData = true;
    }
  }
  RowsObtained = rows;
  // NextResultSet refuses a cursor in the csFetched state, so the state is held back while further
  // result sets are waiting.
  if (FNoFetchData && !engine->HasMoreResultSets()) command->SetCursorState(csFetched);
  command->UpdateRowsAffected();
}

void TPgSQLRecordSet::ProcessFetchedException(const std::exception& E) {
  const auto* pg = dynamic_cast<const EPgError*>(&E);
  if (!pg) return;
  TPgSQLCommand* command = GetPgCommand();
  try {
    // A failing close must not hide the error that is being reported, so its own exception is
    // dropped.
    command->PerformClosePortal();
  } catch (...) {
  }
  command->SetCursorState(csFetched);
  TPgSQLConnection* c = UsedConnection();
  if (c) c->ProcessInternalException(*pg, GetComponent());
}

bool TPgSQLRecordSet::MoveToNextResult(TPgSQLProtocol* engine, TPgSQLStatement* stmt) {
  // Only a simple query run without a cursor can hold several results.
  if (!stmt->FSimpleQueryExecute || !stmt->FStatementID.empty()) return false;
  // Prefetched rows belong to the result being left, so the stream is emptied and the count
  // zeroed. Callers must hold the engine lock, because the steps below read from the wire.
  if (auto* stream = dynamic_cast<TPgSQLReadStream*>(stmt->ReadStream())) stream->Reset(engine);
  FPrefetchedRowCount = 0;
  // The rows of the current result that nobody fetched are read away.
  while (engine->ProtocolState() == psStmtFetching && !engine->HasMoreResultSets())
    engine->FetchStmt(stmt, std::numeric_limits<Integer>::max(), 0, nullptr, TFetchFieldProc());
  return engine->NextResult(stmt);
}

void TPgSQLRecordSet::StartNextResult() {
  // The old rows go first, while the descriptors they were built with are still there: freeing
  // complex fields needs their types and offsets.
  FreeData();
  InitData();
  CheckFieldDescs();
  // Sends the next FetchBlock down its first-block path, which fetches directly and starts a new
  // prefetch or reader run.
  FIsFetchStart = true;
  FNoFetchData = false;
  FPrefetchedRowCount = 0;
  FAllRowsPrefetched = true;
  FEOF = false;
}

bool TPgSQLRecordSet::NextResultSet() {
  TPgSQLCommand* command = GetPgCommand();
  const TCursorState state = command->GetCursorState();
  // Requires a command that has been executed and is not yet read to the end; otherwise there is
  // no further result to move to.
  if (!FFetchCursor || state < csExecuted || state == csFetched) return false;
  TPgSQLConnection* c = UsedConnection();
  TPgSQLProtocol* engine = c ? c->GetProtocol() : nullptr;
  TPgSQLStatement* stmt = FFetchCursor->GetStmtHandle();
  if (!engine || !stmt || !c->GetConnected()) return false;
  // A query read through a cursor or a portal has one result: its rows stay to be fetched.
  if (!stmt->FSimpleQueryExecute || !stmt->FStatementID.empty()) return false;
  bool moved = false;
  try {
    const TEngineLock lock(command->LockProtocol());
    moved = MoveToNextResult(engine, stmt);
  } catch (const std::exception& e) {
    command->SetCursorState(csFetched);
    ProcessFetchedException(e);
    throw;
  }
  if (!moved) {
    command->SetCursorState(csFetched);
    // As after the last row: a statement not prepared by the user is given up.
    Fetch(false);
    return false;
  }
  StartNextResult();
  // FetchBlock or an earlier fetch may have moved the state on, so it is set back to executed
  // before the new result's first block is read.
  command->SetCursorState(csExecuted);
  // A failing first block goes through the fetch's own error handling.
  Fetch(false);
  return true;
}

void TPgSQLRecordSet::FetchAll() {
  TPgSQLCommand* command = GetPgCommand();
  const TCursorState state = command->GetCursorState();
  if (state != csExecuted && state != csFetching) return;
  command->SetCursorState(csFetchingAll);
  try {
    for (;;) {
      while (Fetch(false) && !FNoFetchData) {
      }
      // Looked up again after the loop, because the last fetch can unprepare the statement and
      // clear FFetchCursor.
      TPgSQLConnection* c = UsedConnection();
      TPgSQLProtocol* engine = c ? c->GetProtocol() : nullptr;
      TPgSQLStatement* stmt = FFetchCursor ? FFetchCursor->GetStmtHandle() : nullptr;
      if (!c || !c->GetConnected() || !engine || !stmt || !engine->HasMoreResultSets()) break;
      // A further result set of the same text: it replaces the rows and fields.
      {
        const TEngineLock lock(command->LockProtocol());
        if (!MoveToNextResult(engine, stmt)) break;
      }
      StartNextResult();
      command->SetCursorState(csFetchingAll);
    }
  } catch (...) {
    if (command->GetCursorState() != csInactive) command->SetCursorState(csFetched);
    throw;
  }
  // A statement not prepared by the user may have been given up by the last fetch. Its inactive
  // state has to stay, or the command would appear to be open.
  if (command->GetCursorState() != csInactive) command->SetCursorState(csFetched);
}

void TPgSQLRecordSet::SetToEnd() {
  // The last row is known once every block has been read, so the remaining rows are fetched before
  // the base class moves to the end.
  FetchAll();
  TKyRecordSet::SetToEnd();
}

// ---- Complex fields ------------------------------------------------------------------------------------

void TPgSQLRecordSet::CreateComplexField(void* RecBuf, TFieldDesc* Field) {
  Byte* slot = static_cast<Byte*>(RecBuf) + Field->FDataOffset;
  switch (Field->FDataType) {
    case dtCursor: {
      TSharedRef<TPgRefCursor> cursor = NewShared<TPgRefCursor>();
      cursor->Assign(UsedConnection(), UnicodeString());
      memdata_slots::WritePtr(slot, cursor->GetGCHandle());
      // The slot now holds the reference, so the local owner lets go without releasing it.
      // FreeComplexField gives it back later.
      cursor.Detach();
      break;
    }
    case dtPgLargeObject: {
      TSharedRef<TPgSQLLargeObject> lo = NewShared<TPgSQLLargeObject>(UsedConnection());
      lo->SetCached(FCacheBlobs);
      SetBlob(Field, RecBuf, lo.Detach());
      break;
    }
    default:
      TKyRecordSet::CreateComplexField(RecBuf, Field);
      break;
  }
}

void TPgSQLRecordSet::FreeComplexField(void* RecBuf, TFieldDesc* Field) {
  const Word t = Field->FDataType;
  if (t == dtObject || t == dtPgLargeObject || IsPgObjectCode(t) || t == dtPgTimeTZ || t == dtPgNumeric2) {
    Byte* slot = static_cast<Byte*>(RecBuf) + Field->FDataOffset;
    TSharedObject* obj = InternalGetObject(slot);
    if (!obj) return;
    // Read before Free, since the object may no longer exist afterwards. A count of 1 means this
    // slot held the last reference, so its pointer is cleared; with 2, the object lives on and the
    // slot is left as it is.
    const Integer count = obj->RefCount();
    obj->Free();
    if (count == 1) memdata_slots::WritePtr(slot, nullptr);
    return;
  }
  TKyRecordSet::FreeComplexField(RecBuf, Field);
}
