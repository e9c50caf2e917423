// The base of a server connection: settings, the internal transaction, the spare command
// and record set, and the error event with its reconnect loop.
#include "KyAccess.h"

#include "KyProps.h"
#include "RtlExcept.h"

#include <utility>

// Shared by the base methods that a descendant must override before they can be called.
void KyAbstractMethodError() { throw EAbstractError(UnicodeString(u"Abstract Error")); }

void KyNotSupportedError() { throw Exception(UnicodeString(u"Operation is not supported by the database")); }

TKyConnection::TKyConnection() = default;

TKyConnection::~TKyConnection() { FreeOwnedObjects(); }

// Runs in the destructor and is noexcept, so an exception escaping from any of these releases
// would end the program.
void TKyConnection::FreeOwnedObjects() noexcept {
  {
    TCriticalSectionGuard guard(FCommandLock);
    // Set before the transaction is destroyed, so GetInternalTransaction returns null afterwards
    // instead of building a new one during teardown.
    FInternalTransactionFreed = true;
  }
  FInternalTransaction.reset();
  FSQLinfo.reset();
  TCriticalSectionGuard guard(FCommandLock);
  FCommand.reset();
  FRecordSet.reset();
}

// The probe never receives a connection, so overrides of GetSQLInfoClass and GetParserClass must
// work without one.
std::unique_ptr<TSQLInfo> TKyConnection::CreateSQLInfo() {
  const TKyCommandClass commandClass = GetCommandClass();
  KY_ASSERT(commandClass != nullptr);
  // The dialect is a class-level answer of the command class; a bare instance gives it.
  const std::unique_ptr<TKyCommand> probe = commandClass();
  const TSQLInfoClass infoClass = probe->GetSQLInfoClass();
  KY_ASSERT(infoClass != nullptr);
  return infoClass(probe->GetParserClass());
}

// CreateCommand asks this method while CreateSQLInfo asks GetCommandClass, so a descendant can
// change the internal commands without changing the dialect.
TKyCommandClass TKyConnection::GetInternalCommandClass() { return GetCommandClass(); }

// Answering false makes GetCommand destroy the spare command and create a new one.
bool TKyConnection::CheckCommand(TKyCommand*) { return true; }

void TKyConnection::InitCommandProp(TKyCommand*) {}

bool TKyConnection::CheckRecordSet(TKyRecordSet*) { return true; }

void TKyConnection::InitRecordSetProp(TKyRecordSet*) {}

TKyCommandClass TKyConnection::GetCommandClass() { KyAbstractMethodError(); }

TKyRecordSetClass TKyConnection::GetRecordSetClass() { KyAbstractMethodError(); }

TKyTransactionClass TKyConnection::GetTransactionClass() { KyAbstractMethodError(); }

// Lets the error handler decide whether to fail and whether to reconnect, and repeats while
// reconnecting fails. On return, fail tells the caller whether to report the error, and
// FReconnected whether a new session replaced the old one with no transaction lost.
void TKyConnection::DoError(const Exception& e, bool& fail) {
  // An error raised while the handler or a reconnect is running must not start a second loop. The
  // outer call keeps control and fail stays as the caller set it.
  if (FInProcessError) return;

  Integer attempt = 0;
  bool triedReconnect = false;
  bool lostTransaction = false;
  // Whatever an open transaction held went with the old session: once a reconnect was
  // tried, it is marked inactive on every way out, or a later COMMIT on the new session
  // would pass for a commit of the lost work.
  bool transactionReset = false;
  auto resetLostTransaction = [&] {
    if (!lostTransaction || transactionReset) return;
    transactionReset = true;
    if (TKyTransaction* transaction = GetInternalTransaction()) transaction->Reset();
  };
  try {
    for (;;) {
      // False on the first pass, so without a handler no reconnect takes place. After a failed
      // attempt it starts as true, and the handler must clear it to stop.
      bool reconnect = attempt > 0;
      if (FOnError) {
        // The handler may replace or clear itself: run a copy.
        const TErrorProc handler = FOnError;
        FInProcessError = true;
        try {
          handler(e, fail, reconnect, attempt);
        } catch (...) {
          FInProcessError = false;
          throw;
        }
        FInProcessError = false;
      }
      if (!reconnect) break;

      if (!triedReconnect) {
        triedReconnect = true;
        TKyTransaction* transaction = GetInternalTransaction();
        // Sampled once, before the first Disconnect, since dropping the session may change the
        // transaction's state. Later attempts keep this first answer.
        lostTransaction = transaction && transaction->GetInTransaction();
      }
      FReconnected = false;
      // Disconnect and Connect may themselves report errors through DoError; the flag makes those
      // nested calls return at once.
      FInProcessError = true;
      if (attempt == 0) {
        // A dead link should not keep the disconnect waiting.
        try {
          Variant timeout;
          // The previous timeout is put back whether Disconnect succeeds or throws, so Connect
          // does not run with the one set for the disconnect. A failure here is swallowed, because
          // the old session is being given up anyway.
          GetProp(prConnectionTimeout, timeout);
          SetProp(prConnectionTimeout, Variant(1));
          try {
            Disconnect();
          } catch (...) {
            SetProp(prConnectionTimeout, timeout);
            throw;
          }
          SetProp(prConnectionTimeout, timeout);
        } catch (...) {
        }
      }
      try {
        Connect(UnicodeString());
        FReconnected = true;
      } catch (...) {
      }
      FInProcessError = false;
      ++attempt;
      // The counter has already been raised, so with a limit of 3 the failed attempts numbered 0,
      // 1 and 2 end the loop. An attempt that succeeds ends it earlier.
      if (FReconnected || attempt >= MaxReconnectAttempts) break;
    }
    resetLostTransaction();
  } catch (...) {
    resetLostTransaction();
    throw;
  }

  // No reconnect was asked for, so fail stands as the handler left it and no notification runs.
  if (!triedReconnect) return;
  // The state is whole before the notification runs; a notification's own exception then
  // reaches the caller, the same for both.
  if (FReconnected) {
    if (lostTransaction) {
      // The statement cannot be run again on its own: the work before it is gone.
      FReconnected = false;
      fail = true;
    }
    const TKyNotifyProc onSuccess = FOnReconnectSuccess;
    if (onSuccess) onSuccess();
    return;
  }
  // The link is still down: the error must reach the caller whatever the handler said.
  fail = true;
  const TKyNotifyProc onError = FOnReconnectError;
  if (onError) onError();
}

void TKyConnection::Connect(const UnicodeString&) { FIsValid = true; }

void TKyConnection::Disconnect() { KyAbstractMethodError(); }

void TKyConnection::Ping() { KyAbstractMethodError(); }

// Copies settings and the error handler only. The session, the internal transaction, the spare
// objects and the isolation level stay those of the target.
void TKyConnection::Assign(const TKyConnection& source) {
  if (&source == this) return;
  FServer = source.FServer;
  FUsername = source.FUsername;
  FPassword = source.FPassword;
  FEnableBCD = source.FEnableBCD;
  FEnableFMTBCD = source.FEnableFMTBCD;
  FUuidWithBraces = source.FUuidWithBraces;
  FTimeKind = source.FTimeKind;
  FOnError = source.FOnError;
  FSSLOptions.Assign(source.FSSLOptions);
}

void TKyConnection::AssignConnect(TKyConnection*) { KyAbstractMethodError(); }

// Creates the transaction on first use, under the lock so that two threads cannot each build one.
// The connection keeps ownership, and the result is null once teardown has begun and the object is
// gone.
TKyTransaction* TKyConnection::GetInternalTransaction() {
  TCriticalSectionGuard guard(FCommandLock);
  if (!FInternalTransaction && !FInternalTransactionFreed) {
    const TKyTransactionClass transactionClass = GetTransactionClass();
    KY_ASSERT(transactionClass != nullptr);
    std::unique_ptr<TKyTransaction> transaction = transactionClass();
    // Attached before it is stored: if AddConnection throws, no half-made transaction remains and
    // the next call tries again.
    transaction->AddConnection(this);
    FInternalTransaction = std::move(transaction);
  }
  return FInternalTransaction.get();
}

void TKyConnection::SetIsolationLevel(TKyIsolationLevel value) { FIsolationLevel = value; }

void TKyConnection::SetUsername(const UnicodeString& value) { FUsername = value; }

void TKyConnection::SetPassword(const UnicodeString& value) { FPassword = value; }

void TKyConnection::SetServer(const UnicodeString& value) { FServer = value; }

bool TKyConnection::CheckIsValid() { KyAbstractMethodError(); }

UnicodeString TKyConnection::GetServerVersion() { KyAbstractMethodError(); }

UnicodeString TKyConnection::GetServerVersionFull() { KyAbstractMethodError(); }

UnicodeString TKyConnection::GetClientVersion() { KyAbstractMethodError(); }

bool TKyConnection::CanChangeDatabase() { return true; }

bool TKyConnection::SetProp(Integer prop, const Variant& value) {
  switch (prop) {
    // Accepted without being stored at this level. DoError can therefore set a timeout on a
    // connection that has no use for one.
    case prConnectionTimeout:
    case prDatabase:
    case prPort:
      return true;
    case prAutoCommit:
      FAutoCommit = value.AsBoolean();
      return true;
    case prEnableFMTBCD:
      FEnableFMTBCD = value.AsBoolean();
      return true;
    case prUuidWithBraces:
      FUuidWithBraces = value.AsBoolean();
      return true;
    case prUseSSL:
      FSSLOptions.SetEnabled(value.AsBoolean());
      return true;
    case prSSLCA:
      FSSLOptions.SetCA(value.AsString());
      return true;
    case prSSLCert:
      FSSLOptions.SetCert(value.AsString());
      return true;
    case prSSLKey:
      FSSLOptions.SetKey(value.AsString());
      return true;
    case prSSLCipher:
      FSSLOptions.SetCipher(value.AsString());
      return true;
    case prSSLIgnoreServerCertificateValidity:
      FSSLOptions.SetIgnoreServerCertificateValidity(value.AsBoolean());
      return true;
    case prSSLIgnoreServerCertificateConstraints:
      FSSLOptions.SetIgnoreServerCertificateConstraints(value.AsBoolean());
      return true;
    case prSSLTrustServerCertificate:
      FSSLOptions.SetTrustServerCertificate(value.AsBoolean());
      return true;
    case prSSLIgnoreServerCertificateInsecurity:
      FSSLOptions.SetIgnoreServerCertificateInsecurity(value.AsBoolean());
      return true;
    default:
      KY_PROP_UNKNOWN(prop);
  }
}

// Clears the output first, so an unknown property does not leave the caller's old value in place.
bool TKyConnection::GetProp(Integer prop, Variant& value) {
  value.Clear();
  switch (prop) {
    // Nothing is stored for these here, so zero is the neutral answer until a descendant supplies
    // a real one.
    case prConnectionTimeout:
    case prMaxStringSize:
      value = 0;
      return true;
    case prLastInsertId:
      value = Int64{0};
      return true;
    case prAutoCommit:
      value = FAutoCommit;
      return true;
    case prUuidWithBraces:
      value = FUuidWithBraces;
      return true;
    case prUseSSL:
      value = FSSLOptions.Enabled();
      return true;
    case prSSLCA:
      value = FSSLOptions.CA();
      return true;
    case prSSLCert:
      value = FSSLOptions.Cert();
      return true;
    case prSSLKey:
      value = FSSLOptions.Key();
      return true;
    case prSSLCipher:
      value = FSSLOptions.Cipher();
      return true;
    case prSSLIgnoreServerCertificateValidity:
      value = FSSLOptions.IgnoreServerCertificateValidity();
      return true;
    case prSSLIgnoreServerCertificateConstraints:
      value = FSSLOptions.IgnoreServerCertificateConstraints();
      return true;
    case prSSLTrustServerCertificate:
      value = FSSLOptions.TrustServerCertificate();
      return true;
    case prSSLIgnoreServerCertificateInsecurity:
      value = FSSLOptions.IgnoreServerCertificateInsecurity();
      return true;
    default:
      KY_PROP_UNKNOWN(prop);
  }
}

// Built on first use and kept until teardown. Commands bound to this connection use the same
// object, so they must not outlive it while holding the pointer.
TSQLInfo* TKyConnection::GetSQLInfo() {
  if (!FSQLinfo) FSQLinfo = CreateSQLInfo();
  return FSQLinfo.get();
}

// The connection and component are set before InitCommandProp, so an override can rely on them. If
// it throws, the unfinished command is freed.
std::unique_ptr<TKyCommand> TKyConnection::CreateCommand() {
  const TKyCommandClass commandClass = GetInternalCommandClass();
  KY_ASSERT(commandClass != nullptr);
  std::unique_ptr<TKyCommand> command = commandClass();
  command->SetConnection(this);
  command->SetComponent(FComponent);
  InitCommandProp(command.get());
  return command;
}

std::unique_ptr<TKyRecordSet> TKyConnection::CreateRecordSet() {
  const TKyRecordSetClass recordSetClass = GetRecordSetClass();
  KY_ASSERT(recordSetClass != nullptr);
  std::unique_ptr<TKyRecordSet> recordSet = recordSetClass();
  recordSet->SetConnection(this);
  InitRecordSetProp(recordSet.get());
  return recordSet;
}

// Hands out the spare command if it passes CheckCommand, otherwise a new one. Moving it out leaves
// FCommand empty, so a second caller before the release gets a different object.
std::unique_ptr<TKyCommand> TKyConnection::GetCommand() {
  TCriticalSectionGuard guard(FCommandLock);
  if (FCommand) {
    if (CheckCommand(FCommand.get())) return std::move(FCommand);
    FCommand.reset();
  }
  return CreateCommand();
}

// Keeps at most one spare: of two commands released in turn, the first is stored and the second
// destroyed. The caller's pointer is null afterwards in both cases. The command goes back as it
// is, so its next user must set the text.
void TKyConnection::ReleaseCommand(std::unique_ptr<TKyCommand>& command) {
  if (!command) return;
  TCriticalSectionGuard guard(FCommandLock);
  if (FCommand) {
    command.reset();
  } else {
    FCommand = std::move(command);
  }
}

// Follows the same single-spare scheme as GetCommand, with CheckRecordSet as the test for reuse.
std::unique_ptr<TKyRecordSet> TKyConnection::GetRecordSet() {
  TCriticalSectionGuard guard(FCommandLock);
  if (FRecordSet) {
    if (CheckRecordSet(FRecordSet.get())) return std::move(FRecordSet);
    FRecordSet.reset();
  }
  return CreateRecordSet();
}

void TKyConnection::ReleaseRecordSet(std::unique_ptr<TKyRecordSet>& recordSet) {
  if (!recordSet) return;
  try {
    // Closed before it can become the spare, and outside the lock, so a slow close does not hold
    // up other threads. A record set that fails to close is destroyed rather than kept for reuse.
    recordSet->Close();
  } catch (...) {
    recordSet.reset();
    throw;
  }
  TCriticalSectionGuard guard(FCommandLock);
  if (FRecordSet) {
    recordSet.reset();
  } else {
    FRecordSet = std::move(recordSet);
  }
}

// Borrows a command for one statement and returns it on both paths, so a failed statement does not
// cost the spare. The original error is rethrown after the release.
void TKyConnection::ExecuteSQL(const UnicodeString& sql) {
  std::unique_ptr<TKyCommand> command = GetCommand();
  try {
    command->SetSQL(sql);
    command->Execute();
  } catch (...) {
    ReleaseCommand(command);
    throw;
  }
  ReleaseCommand(command);
}
