// The base of a server transaction.
#include "KyAccess.h"

#include "KyProps.h"
#include "RtlExcept.h"

// Holds the state that a transaction has whatever the server: its connections, its isolation level
// and the FActive flag. Starting, committing and rolling back are abstract here, and savepoints
// and the retaining calls report that they are not supported, so a derived class has to supply
// them. In this code FActive is only read, copied from another transaction or cleared; CheckActive
// throws while GetInTransaction answers false.
TKyTransaction::TKyTransaction() = default;

TKyTransaction::~TKyTransaction() = default;

bool TKyTransaction::AddConnection(TKyConnection* connection) {
  // A connection is listed once; adding it again changes nothing and answers false.
  if (FConnections.IndexOf(connection) >= 0) return false;
  FConnections.Add(connection);
  return true;
}

bool TKyTransaction::RemoveConnection(TKyConnection* connection) { return FConnections.Remove(connection) >= 0; }

bool TKyTransaction::SetProp(Integer prop, const Variant& value) {
  switch (prop) {
    case prIsolationLevel: {
      const Integer level = value.AsInteger();
      // Checked before the cast, so no number outside the range of levels gets stored.
      if (level < ilReadCommitted || level > ilCustom) {
        throw ERangeError(u"Invalid isolation level " + FromLatin1(std::to_string(level)));
      }
      FIsolationLevel = static_cast<TKyIsolationLevel>(level);
      return true;
    }
    default:
      KY_PROP_UNKNOWN(prop);
  }
}

bool TKyTransaction::GetProp(Integer prop, Variant& value) {
  value.Clear();
  switch (prop) {
    case prIsolationLevel:
      value = static_cast<Integer>(FIsolationLevel);
      return true;
    default:
      KY_PROP_UNKNOWN(prop);
  }
}

bool TKyTransaction::GetInTransaction() { return FActive; }

bool TKyTransaction::DetectInTransaction() { return GetInTransaction(); }

void TKyTransaction::AssignConnect(TKyTransaction* source) {
  KY_ASSERT(source != nullptr);
  FActive = source->FActive;
  // An active state taken from the source was not started by this object, hence not native. With
  // an inactive source the flag keeps its value.
  if (FActive) FNativeTransaction = false;
}

void TKyTransaction::StartTransaction() { KY_ABSTRACT(); }

void TKyTransaction::Commit() { KY_ABSTRACT(); }

void TKyTransaction::Rollback() { KY_ABSTRACT(); }

Integer TKyTransaction::GetMultiTransactionID() { return 0; }

void TKyTransaction::CommitRetaining() { KyNotSupportedError(); }

void TKyTransaction::RollbackRetaining() { KyNotSupportedError(); }

void TKyTransaction::Savepoint(const UnicodeString&) { KyNotSupportedError(); }

void TKyTransaction::ReleaseSavepoint(const UnicodeString&) { KyNotSupportedError(); }

void TKyTransaction::RollbackToSavepoint(const UnicodeString&) { KyNotSupportedError(); }

void TKyTransaction::Reset() { FActive = false; }

bool TKyTransaction::CanRestoreAfterFailover() { return false; }

void TKyTransaction::CheckActive() {
  if (!GetInTransaction()) throw Exception(UnicodeString(u"Can't perform operation on inactive transaction"));
}
