// The PostgreSQL transaction: BEGIN with the isolation level, COMMIT, ROLLBACK and
// savepoints as simple queries on the transaction's first connection.
#include "PgClasses.h"

#include "RtlExcept.h"
#include "RtlSysUtils.h"

TPgSQLConnection* TPgSQLTransaction::GetConnection() const {
  if (FConnections.Count() == 0)
    throw Exception(UnicodeString(u"There are no connections in the transaction"));
  auto* connection = dynamic_cast<TPgSQLConnection*>(FConnections.GetItems(0));
  KY_ASSERT(connection != nullptr);
  return connection;
}

UnicodeString TPgSQLTransaction::ExecuteSQL(const UnicodeString& sql) { return GetConnection()->ExecuteInternalSQL(sql); }

std::optional<bool> TPgSQLTransaction::ServerInTransaction() const {
  const TPgSQLConnection* connection = GetConnection();
  const auto* engine = dynamic_cast<const TPgSQLProtocol30*>(connection->GetProtocol());
  if (!engine || !connection->GetConnected()) return std::nullopt;
  // The status of the ReadyForQuery that ended the statement: I idle, T or E in a block.
  return engine->TxnStatus() != 'I';
}

void TPgSQLTransaction::SetInactive() {
  FActive = false;
  GetConnection()->FInTransaction = false;
}

UnicodeString TPgSQLTransaction::BeginText() const {
  UnicodeString text = u"BEGIN";
  const char16_t* level = nullptr;
  switch (FIsolationLevel) {
    case ilReadCommitted:
      level = u"READ COMMITTED";
      break;
    case ilReadUnCommitted:
      level = u"READ UNCOMMITTED";
      break;
    case ilRepeatableRead:
    case ilSnapshot:  // PostgreSQL's REPEATABLE READ is snapshot isolation
      level = u"REPEATABLE READ";
      break;
    case ilIsolated:
      level = u"SERIALIZABLE";
      break;
    case ilCustom:
      break;
  }
  if (level || FReadOnly) {
    text += u"; SET TRANSACTION";
    if (level) text += UnicodeString(u" ISOLATION LEVEL ") + level;
    if (FReadOnly) text += u" READ ONLY";
  }
  return text;
}

void TPgSQLTransaction::StartTransaction() {
  TPgSQLConnection* connection = GetConnection();
  if (!connection->GetConnected())
    throw Exception(UnicodeString(u"One of the connections in the transaction is not active"));
  const UnicodeString text = BeginText();
  // Set first: while BEGIN runs, a command sees the connection in a transaction and starts
  // none of its own.
  connection->FInTransaction = true;
  try {
    ExecuteSQL(text);
  } catch (...) {
    connection->FInTransaction = false;
    throw;
  }
  FActive = true;
  FNativeTransaction = true;
}

void TPgSQLTransaction::Commit() {
  CheckActive();
  if (FNativeTransaction) {
    UnicodeString tag;
    try {
      tag = ExecuteSQL(u"COMMIT");
    } catch (...) {
      // A COMMIT the server refused (a deferred constraint) still ended the transaction there.
      if (ServerInTransaction() == false) SetInactive();
      throw;
    }
    if (SameText(tag, u"ROLLBACK")) {
      // The server answers COMMIT in a failed transaction by rolling it back: nothing was
      // committed, and the caller must hear so.
      SetInactive();
      TPgSQLConnection* connection = GetConnection();
      connection->ProcessInternalException(
          EPgError(sError, u"25P02",
                   u"The transaction was rolled back, not committed: a statement in it had failed", UnicodeString(),
                   UnicodeString(), UnicodeString(), UnicodeString(), UnicodeString(), 0, 0),
          connection->GetComponent());
    }
  }
  SetInactive();
}

void TPgSQLTransaction::Rollback() {
  CheckActive();
  if (FNativeTransaction) {
    try {
      ExecuteSQL(u"ROLLBACK");
    } catch (...) {
      if (ServerInTransaction() == false) SetInactive();
      throw;
    }
  }
  SetInactive();
}

void TPgSQLTransaction::Savepoint(const UnicodeString& name) {
  CheckActive();
  ExecuteSQL(u"SAVEPOINT " + name);
}

void TPgSQLTransaction::ReleaseSavepoint(const UnicodeString& name) {
  CheckActive();
  ExecuteSQL(u"RELEASE SAVEPOINT " + name);
}

void TPgSQLTransaction::RollbackToSavepoint(const UnicodeString& name) {
  CheckActive();
  ExecuteSQL(u"ROLLBACK TO SAVEPOINT " + name);
}
