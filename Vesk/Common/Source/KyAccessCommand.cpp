// The base of a server statement: texts, parameters, the statement kind and the batch
// frame.
#include "KyAccess.h"

#include "KyProps.h"
#include "RtlExcept.h"

#include <cstdint>
#include <cstdio>
#include <utility>

namespace {

// Holds a transaction's lock until the end of the scope, once taken.
class TTransactionLockGuard {
public:
  // The guard starts empty, so a scope that never calls Take leaves every lock alone.
  TTransactionLockGuard() = default;
  TTransactionLockGuard(const TTransactionLockGuard&) = delete;
  TTransactionLockGuard& operator=(const TTransactionLockGuard&) = delete;
  ~TTransactionLockGuard() { Release(); }

  // Locks before storing the pointer: if Lock throws, the destructor has nothing to unlock. Call
  // it once per guard, as a second Take would overwrite the pointer while the first lock is still
  // held.
  void Take(TKyTransaction* transaction) {
    transaction->Lock();
    FTransaction = transaction;
  }
  void Release() noexcept {
    // The pointer is cleared before Unlock runs, so an early Release followed by the destructor
    // unlocks just once.
    if (FTransaction) std::exchange(FTransaction, nullptr)->Unlock();
  }

private:
  TKyTransaction* FTransaction = nullptr;
};

}  // namespace

bool TKyCursor::CanFetch() { KyAbstractMethodError(); }

TKyCommand::TKyCommand() = default;

TKyCommand::~TKyCommand() { FBatchCommand.reset(); }

// Pairs the command's own dialect class with its own parser class. Both come from virtual calls,
// so a descendant changes the result by overriding either getter.
std::unique_ptr<TSQLInfo> TKyCommand::CreateSQLInfo() {
  const TSQLInfoClass infoClass = GetSQLInfoClass();
  KY_ASSERT(infoClass != nullptr);
  return infoClass(GetParserClass());
}

// Builds the helper command on first use and keeps it for later batches. It is stored only after
// its setup is complete, so an exception midway leaves FBatchCommand empty and the next call
// starts afresh.
void TKyCommand::CreateBatchCommand() {
  if (FBatchCommand) return;
  KY_ASSERT(FConnection != nullptr);
  const TKyCommandClass commandClass = FConnection->GetCommandClass();
  KY_ASSERT(commandClass != nullptr);
  std::unique_ptr<TKyCommand> command = commandClass();
  command->FBatchOwner = this;
  command->SetConnection(FConnection);
  // With scanning off, SetSQL on the helper stores its text unchanged instead of passing it
  // through ParseSQL.
  command->SetProp(prDisableParamScan, Variant(true));
  command->FTrimFixedChar = FTrimFixedChar;
  FBatchCommand = std::move(command);
}

UnicodeString TKyCommand::GetBatchSQL(Integer, Integer) { return FSQL; }

// Any answer other than iters tells ExecuteBatch that the batch is split, which makes it set up a
// transaction or savepoint even when the two Need methods say no.
Integer TKyCommand::GetBatchIters(Integer iters) { return iters; }

bool TKyCommand::NeedBatchTransaction() { return false; }

bool TKyCommand::NeedBatchSavepoint() { return false; }

void TKyCommand::InternalExecuteBatch(Integer, Integer) { KyAbstractMethodError(); }

TTableInfoClass TKyCommand::GetTableInfoClass() { return &CreateTableInfoOf<TKyTableInfo>; }

TSQLInfoClass TKyCommand::GetSQLInfoClass() { return &CreateSQLInfoOf<TSQLInfo>; }

TSQLParserClass TKyCommand::GetParserClass() { KY_ABSTRACT(); }

TParamDescClass TKyCommand::GetParamDescClass() { return &CreateParamDescOf<TParamDesc>; }

void TKyCommand::Prepare() { KyAbstractMethodError(); }

// Closes this command's own cursor state first, then unprepares the helper if it exists and is
// prepared.
void TKyCommand::Unprepare() {
  SetCursorState(csInactive);
  if (FBatchCommand && FBatchCommand->GetPrepared()) FBatchCommand->Unprepare();
}

bool TKyCommand::GetPrepared() { KyAbstractMethodError(); }

void TKyCommand::Execute() { KyAbstractMethodError(); }

// Derives the name from the object's address, so two live commands cannot share one. The buffer
// holds 16 hex digits and the terminator: address 0x7F00 gives SAVEPOINT_BU_0000000000007F00.
UnicodeString TKyCommand::BatchSavepointName() const {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(this)));
  return u"SAVEPOINT_BU_" + FromLatin1(digits);
}

// Checks the request, frames it with a transaction or savepoint where needed, and leaves the real
// work to InternalExecuteBatch. The failed checks at the top throw before the frame exists, so
// they do not call the after-execute handler.
void TKyCommand::ExecuteBatch(Integer iters, Integer offset) {
  if (!IsValidBatchSQL()) {
    throw Exception(UnicodeString(u"The SQL statement is not allowable for a bulk operation"));
  }
  if (iters < 1 || offset < 0) throw Exception(UnicodeString(u"Invalid batch parameters count"));
  if (FParams.Count() > 0) {
    const TParamDesc* first = FParams.GetItems(0);
    // Only the first parameter's array size is compared. The sum is made in 64 bits so that large
    // values cannot overflow: iters 3 with offset 2 needs at least 5 elements.
    if (first && Int64{first->GetArraySize()} < Int64{iters} + offset) {
      throw Exception(UnicodeString(u"Invalid batch parameters count"));
    }
  }
  KY_ASSERT(FConnection != nullptr);

  CreateBatchCommand();
  TKyTransaction* transaction = FConnection->GetInternalTransaction();
  KY_ASSERT(transaction != nullptr);
  // Read before anything can start a transaction, because it later decides whether this frame may
  // commit or roll back the whole transaction.
  const bool wasActive = transaction->GetInTransaction();
  TTransactionLockGuard lock;
  if (wasActive) lock.Take(transaction);

  const Integer pieces = GetBatchIters(iters);
  // For example, 100 iterations answered with 40 is a split batch. It then needs a frame, or a
  // failure in a later piece would leave the earlier pieces applied.
  const bool split = pieces != iters;
  UnicodeString savepoint;
  // The handler may replace or clear itself: run a copy.
  const auto afterExecute = [this](bool ok) {
    const TBoolProc handler = FAfterExecute;
    if (handler) handler(ok);
  };
  try {
    if ((NeedBatchTransaction() || split) && !wasActive) transaction->StartTransaction();
    if ((NeedBatchSavepoint() || split) && wasActive && transaction->GetInTransaction()) {
      const UnicodeString name = BatchSavepointName();
      transaction->Savepoint(name);
      // Recorded only once the savepoint exists. If Savepoint throws, the name stays empty and the
      // handler below does not roll back to a savepoint that was never set.
      savepoint = name;
    }
    InternalExecuteBatch(iters, offset);
    // Also commits a transaction that the statement itself opened. One that was open at entry is
    // left for its owner to end.
    if (transaction->GetInTransaction() && !wasActive) transaction->Commit();
  } catch (...) {
    // Undo only what this frame set up: its savepoint, or any transaction that was not open
    // before it (whether the frame or the statement opened it), as a success commits it.
    // The batch's own error is the one to report.
    try {
      if (transaction->GetInTransaction()) {
        if (!savepoint.empty()) {
          // Returns to the state before the batch and keeps the caller's earlier work in the same
          // transaction.
          transaction->RollbackToSavepoint(savepoint);
        } else if (!wasActive) {
          transaction->Rollback();
        }
      }
    } catch (...) {
    }
    lock.Release();
    afterExecute(false);
    throw;
  }
  // The success path ends outside the try block, so an exception from the handler cannot trigger a
  // rollback after the commit. The lock is released first, so the handler does not run under it.
  lock.Release();
  afterExecute(true);
}

void TKyCommand::Close() {}

void TKyCommand::SetConnection(TKyConnection* value) { FConnection = value; }

void TKyCommand::SetTransaction(TKyTransaction*) {}

TKyTransaction* TKyCommand::GetTransaction() { return nullptr; }

TCursorState TKyCommand::GetCursorState() { KyAbstractMethodError(); }

void TKyCommand::SetCursorState(TCursorState) { KyAbstractMethodError(); }

// Forgets the old statement kind and batch counters before storing the text. FUserSQL keeps the
// text as given, while FSQL holds what ParseSQL returns, or the same text when scanning is
// disabled.
void TKyCommand::SetSQL(const UnicodeString& value) {
  FParsedSQLType = qtUnparsed;
  FBatchIters = 1;
  FBatchOffset = 0;
  FLastBatchIters = 0;
  FUserSQL = value;
  if (FDisableParamScan) {
    FSQL = value;
  } else {
    FSQL = ParseSQL(value, &FParams, UnicodeString());
  }
}

UnicodeString TKyCommand::ParseSQL(const UnicodeString&, TParamDescs*, const UnicodeString&) {
  KyAbstractMethodError();
}

void TKyCommand::ParseSQL() { FSQL = ParseSQL(FUserSQL, &FParams, UnicodeString()); }

TParsedSQLType TKyCommand::ParseSQLType() { return ParseSQLType(FSQL); }

// Classifies by the first token and looks further only for SELECT, INSERT and UPDATE. The result
// is also kept in FParsedSQLType, even when the text passed in is not FSQL.
TParsedSQLType TKyCommand::ParseSQLType(const UnicodeString& sql) {
  FParsedSQLType = qtUnknown;
  const TSQLParserClass parserClass = GetParserClass();
  KY_ASSERT(parserClass != nullptr);
  const std::unique_ptr<TSQLParser> parser = parserClass(sql);
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  parser->SetQuotedString(true);
  parser->SetDecSeparator(u'.');

  const Integer code = parser->GetNextToken();
  switch (code) {
    case lkEnd:
      break;
    case lxSELECT: {
      // INTO may stand on either side of FROM. "SELECT a INTO t FROM s" stops at INTO at once,
      // "SELECT a FROM s INTO v" needs the second scan, and a SELECT with neither word becomes
      // qtSelectProc.
      const Integer found = parser->ToLexem({lxFROM, lxINTO});
      if (found == lxINTO) {
        FParsedSQLType = qtSelectInto;
      } else if (found == lxFROM) {
        FParsedSQLType = parser->ToLexem(lxINTO) == lxINTO ? qtSelectInto : qtSelect;
      } else {
        FParsedSQLType = qtSelectProc;
      }
      break;
    }
    // Decided on the first word alone, so IsValidBatchSQL refuses a statement that starts with
    // WITH.
    case lxWITH:
      FParsedSQLType = qtSelect;
      break;
    case lxINSERT:
    case lxUPDATE: {
      // The dialect is asked first, so the rest of the text is scanned only where RETURNING
      // matters.
      const bool returning = GetSQLInfo()->DetectReturningSQLType() && parser->ToLexem(lxRETURNING) == lxRETURNING;
      if (code == lxINSERT) {
        FParsedSQLType = returning ? qtInsertReturning : qtInsert;
      } else {
        FParsedSQLType = returning ? qtUpdateReturning : qtUpdate;
      }
      break;
    }
    case lxDELETE:
      FParsedSQLType = qtDelete;
      break;
    default:
      if (GetSQLInfo()->IsCursorSQLType(code)) FParsedSQLType = qtCursor;
      break;
  }
  return FParsedSQLType;
}

// Classifies the statement on first need. SetSQL resets the kind to qtUnparsed, so new text is
// classified again.
bool TKyCommand::IsValidBatchSQL() {
  if (FParsedSQLType == qtUnparsed) ParseSQLType();
  switch (FParsedSQLType) {
    case qtInsert:
    case qtUpdate:
    case qtDelete:
    case qtInsertReturning:
    case qtUpdateReturning:
      return true;
    default:
      return false;
  }
}

UnicodeString TKyCommand::CreateProcCall(const UnicodeString&, bool, bool) { KyAbstractMethodError(); }

bool TKyCommand::ForceCreateSPParams() { return false; }

// Relies on the numeric order of the type codes: everything up to dtWideMemo is accepted.
bool TKyCommand::IsAllowedArrayType(Word dataType) { return dataType <= dtWideMemo; }

// Binds the new parameter to this command before adding it. FParams owns the object, so the
// returned pointer must not be deleted by the caller.
TParamDesc* TKyCommand::AddParam() {
  const TParamDescClass paramClass = GetParamDescClass();
  KY_ASSERT(paramClass != nullptr);
  std::unique_ptr<TParamDesc> param = paramClass();
  param->FCommand = this;
  TParamDesc* result = param.get();
  FParams.Add(std::unique_ptr<TObject>(std::move(param)));
  return result;
}

TKyCursor* TKyCommand::GetCursor() { return nullptr; }

void TKyCommand::SetCursor(TKyCursor*) { KyNotSupportedError(); }

bool TKyCommand::SetProp(Integer prop, const Variant& value) {
  switch (prop) {
    case prScanParams: {
      const bool scan = value.AsBoolean();
      // Only a change from off to on rescans, and only if there is text. ParseSQL then starts from
      // FUserSQL, not from the already processed FSQL.
      const bool rescan = scan && !FScanParams && !FUserSQL.empty();
      FScanParams = scan;
      if (rescan) ParseSQL();
      return true;
    }
    case prDisableParamScan:
      FDisableParamScan = value.AsBoolean();
      return true;
    case prBatchIters:
      FBatchIters = value.AsInteger();
      return true;
    case prBatchOffset:
      FBatchOffset = value.AsInteger();
      return true;
    default:
      KY_PROP_UNKNOWN(prop);
  }
}

bool TKyCommand::GetProp(Integer prop, Variant& value) {
  value.Clear();
  switch (prop) {
    case prScanParams:
      value = FScanParams;
      return true;
    case prDisableParamScan:
      value = FDisableParamScan;
      return true;
    default:
      KY_PROP_UNKNOWN(prop);
  }
}

void TKyCommand::BreakExec() {}

// A connected command shares the connection's dialect object. Without a connection it builds its
// own once and keeps it; the caller owns neither.
TSQLInfo* TKyCommand::GetSQLInfo() {
  if (FConnection) return FConnection->GetSQLInfo();
  if (!FSQLInfo) FSQLInfo = CreateSQLInfo();
  return FSQLInfo.get();
}

void TKyCommand::AddParamPosition(const UnicodeString& name, Integer startPosition, Integer endPosition,
                                  TParamDesc* paramRef) {
  TVeParamInfo* info = FParamsInfo.Add();
  info->ParamName = name;
  info->StartPosition = startPosition;
  info->EndPosition = endPosition;
  info->ParamRef = paramRef;
}
