// A small fake server layer over the abstract access classes: it records what the base
// classes call, and fails where a test asks it to.
#pragma once

#include "KyAccess.h"
#include "KyParser.h"
#include "KyProps.h"

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fake {

// Everything the fakes of one connection were asked to do, in order.
struct TCallLog {
  std::vector<std::string> Calls;
  void Add(std::string call) { Calls.push_back(std::move(call)); }
  // Compares whole entries, so counting "connect" does not pick up "disconnect timeout 1".
  Integer Count(const std::string& call) const {
    return static_cast<Integer>(std::count(Calls.begin(), Calls.end(), call));
  }
};

// What the fake server should do.
struct TServerScript {
  // Each failed connect takes one off, so with 2 the first two attempts raise and the third
  // succeeds.
  Integer ConnectFailures = 0;      // the next n connects fail
  bool FailDisconnect = false;
  bool AcceptSpareCommand = true;   // CheckCommand's answer
  Integer PieceSize = 0;            // GetBatchIters: 0 = no split
  bool NeedTransaction = false;
  bool NeedSavepoint = false;
  bool FailBatch = false;           // InternalExecuteBatch raises after logging
  bool BatchStartsTransaction = false;  // the statement itself opens the transaction
  bool FailExecute = false;
  bool FailCommit = false;          // Commit raises and leaves the transaction open
  bool FailSavepoint = false;       // Savepoint raises
  std::function<void()> DuringBatch;  // runs inside InternalExecuteBatch
};

// Declared early because the transaction and the command look up their connection, whose class can
// be defined only after theirs.
class TFakeConnection;

inline std::string Narrow(const UnicodeString& s) { return ToUtf8(s); }

inline bool IsNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// Has no server behind it: each operation writes a log entry and changes the base class's state
// flags. Log and Script return null until a fake connection is listed, so each use tests them
// first.
class TFakeTransaction : public TKyTransaction {
  RTL_CLASS(TFakeTransaction, TKyTransaction)
  TFakeTransaction() = default;

  TCallLog* Log();
  TServerScript* Script();
  void StartTransaction() override {
    if (Log()) Log()->Add("start");
    FActive = true;
    FNativeTransaction = true;
  }
  void Commit() override {
    // Checked before logging, so a commit refused for lack of a transaction leaves no entry.
    CheckActive();
    if (Log()) Log()->Add("commit");
    // Raises between the log entry and the reset of FActive, so the attempt is visible and a
    // rollback can still follow.
    if (Script() && Script()->FailCommit) throw Exception(UnicodeString(u"commit failed"));
    FActive = false;
  }
  void Rollback() override {
    CheckActive();
    if (Log()) Log()->Add("rollback");
    FActive = false;
  }
  void Savepoint(const UnicodeString& name) override {
    CheckActive();
    if (Log()) Log()->Add("savepoint " + Narrow(name));
    if (Script() && Script()->FailSavepoint) throw Exception(UnicodeString(u"savepoint failed"));
  }
  void RollbackToSavepoint(const UnicodeString& name) override {
    CheckActive();
    if (Log()) Log()->Add("rollback to " + Narrow(name));
  }
  // Whether another thread could take the lock right now.
  bool LockFreeForOtherThreads() {
    bool free = false;
    // The try has to come from a second thread, because the caller may hold the lock itself and
    // the question concerns the others.
    std::thread other([&] {
      free = FLock.TryEnter();
      if (free) FLock.Leave();
    });
    // Joining before the read makes the thread's write to free visible here. The answer describes
    // that moment only.
    other.join();
    return free;
  }
};

class TFakeSQLInfo : public TSQLInfo {
  RTL_CLASS(TFakeSQLInfo, TSQLInfo)
  using TSQLInfo::TSQLInfo;
  // Static because the objects are created through a class reference and a test has no instance to
  // set up. A changed value stays for later tests until it is put back.
  static inline bool Returning = false;
  static inline bool FetchIsCursor = false;
  bool DetectReturningSQLType() override { return Returning; }
  bool IsCursorSQLType(Integer code) override { return FetchIsCursor && code == lxFETCH; }
};

class TFakeCommand : public TKyCommand {
  RTL_CLASS(TFakeCommand, TKyCommand)
  static inline Integer Alive = 0;
  TFakeCommand() { ++Alive; }
  ~TFakeCommand() override { --Alive; }

  using TKyCommand::ParseSQL;
  using TKyCommand::ParseSQLType;

  TCallLog* Log();
  TServerScript* Script();

  TSQLParserClass GetParserClass() override { return TSQLParserClassRef; }
  TSQLInfoClass GetSQLInfoClass() override { return &CreateSQLInfoOf<TFakeSQLInfo>; }

  // Markers are ":name"; each becomes "$n" (n = its descriptor's position + 1).
  UnicodeString ParseSQL(const UnicodeString& sql, TParamDescs* params, const UnicodeString&) override {
    // Marker positions belong to one parse and are dropped each time. The descriptors are cleared
    // only when parameters are scanned; otherwise the caller's own are kept and matched by
    // position.
    FParamsInfo.Clear();
    if (FScanParams) params->Clear();
    UnicodeString out;
    Integer markers = 0;
    for (size_t i = 0; i < sql.size();) {
      // The length is tested before the next character is read, so a colon at the end is copied as
      // text. In "a::b" the first colon is copied and the second starts a marker, giving "a:$1".
      if (sql[i] == u':' && i + 1 < sql.size() && IsNameChar(sql[i + 1])) {
        size_t j = i + 1;
        while (j < sql.size() && IsNameChar(sql[j])) ++j;
        const UnicodeString name = sql.substr(i + 1, j - i - 1);
        TParamDesc* param = nullptr;
        if (FScanParams) {
          param = AddParam();
          param->SetName(name);
        } else if (markers < params->Count()) {
          // Matched by order, not by name. A marker beyond the last descriptor keeps a null param,
          // but its position is still recorded.
          param = params->GetItems(markers);
        }
        // Positions are 1-based in the output text, with the end one past the marker. For "SET x =
        // :v" eight characters precede it, so "$1" runs from 9 to 11.
        const auto start = static_cast<Integer>(out.size()) + 1;
        out += u'$';
        // Counts markers, not distinct names: ":a :a" becomes "$1 $2".
        out += FromLatin1(std::to_string(markers + 1));
        AddParamPosition(name, start, static_cast<Integer>(out.size()) + 1, param);
        ++markers;
        i = j;
      } else {
        out += sql[i++];
      }
    }
    // Reads the statement type from the original text, not from the rewritten one.
    ParseSQLType(sql);
    return out;
  }

  bool GetPrepared() override { return FPrepared; }
  void Prepare() override {
    if (Log()) Log()->Add("prepare");
    FPrepared = true;
    FState = csPrepared;
  }
  void Unprepare() override {
    TKyCommand::Unprepare();
    // The wording tells a command owned by a batch from an ordinary one, so tests can follow which
    // of the two was unprepared.
    if (Log()) Log()->Add(FBatchOwner ? "unprepare batch command" : "unprepare");
    FPrepared = false;
  }
  TCursorState GetCursorState() override { return FState; }
  void SetCursorState(TCursorState value) override { FState = value; }
  void Execute() override {
    if (Log()) Log()->Add("execute " + Narrow(FSQL));
    // Raised after logging, so a failed execution still shows up in the log.
    if (Script() && Script()->FailExecute) throw Exception(UnicodeString(u"execute failed"));
  }
  Integer GetBatchIters(Integer iters) override {
    const Integer piece = Script() ? Script()->PieceSize : 0;
    // With a piece size of 4, 10 iterations yield 4 and 3 yield 3; a size of 0 returns the whole
    // count.
    return piece > 0 ? std::min(piece, iters) : iters;
  }
  bool NeedBatchTransaction() override { return Script() && Script()->NeedTransaction; }
  bool NeedBatchSavepoint() override { return Script() && Script()->NeedSavepoint; }
  void InternalExecuteBatch(Integer iters, Integer offset) override {
    if (Log()) Log()->Add("batch " + std::to_string(iters) + " at " + std::to_string(offset));
    if (!Script()) return;
    // Starts a transaction only if none is open, so one begun before the batch is left alone.
    if (Script()->BatchStartsTransaction && !FConnection->GetInternalTransaction()->GetInTransaction()) {
      FConnection->GetInternalTransaction()->StartTransaction();
    }
    // Runs before the scripted failure, so the hook also sees the state inside a batch that is
    // about to fail.
    if (Script()->DuringBatch) Script()->DuringBatch();
    if (Script()->FailBatch) throw Exception(UnicodeString(u"piece failed"));
  }

  bool FPrepared = false;
  TCursorState FState = csInactive;
};

class TFakeRecordSet : public TKyRecordSet {
  RTL_CLASS(TFakeRecordSet, TKyRecordSet)
  static inline Integer Alive = 0;
  TFakeRecordSet() { ++Alive; }
  ~TFakeRecordSet() override { --Alive; }

  void CreateCommand() override { SetCommand(std::make_unique<TFakeCommand>()); }
  // As if it had been opened: Close then runs InternalClose.
  void MarkOpen() { FActive = true; }
  Integer Closed = 0;
  bool FailClose = false;

protected:
  void InternalClose() override {
    // Counted before the failure, so Closed includes closes that raised. The exception also skips
    // the base class's part.
    ++Closed;
    if (FailClose) throw Exception(UnicodeString(u"close failed"));
    TKyRecordSet::InternalClose();
  }
};

class TFakeConnection : public TKyConnection {
  RTL_CLASS(TFakeConnection, TKyConnection)
  TFakeConnection() = default;
  ~TFakeConnection() override {
    // An exception leaving a destructor ends the program, so the scripted failure is switched off
    // before Disconnect.
    Script.FailDisconnect = false;
    Disconnect();
    // Done here and not left to the base class: once this destructor has finished, Log and Script
    // are gone, and the owned objects look them up through the connection.
    FreeOwnedObjects();
  }

  TKyCommandClass GetCommandClass() override { return &CreateCommandOf<TFakeCommand>; }
  TKyRecordSetClass GetRecordSetClass() override { return &CreateRecordSetOf<TFakeRecordSet>; }
  TKyTransactionClass GetTransactionClass() override { return &CreateTransactionOf<TFakeTransaction>; }
  bool CheckCommand(TKyCommand*) override { return Script.AcceptSpareCommand; }
  void InitCommandProp(TKyCommand*) override { Log.Add("init command"); }
  void InitRecordSetProp(TKyRecordSet*) override { Log.Add("init record set"); }

  void Connect(const UnicodeString& connectString) override {
    // Logged before the failure check, so the log counts attempts and not successes.
    Log.Add("connect");
    if (Script.ConnectFailures > 0) {
      --Script.ConnectFailures;
      throw Exception(UnicodeString(u"server unreachable"));
    }
    FConnected = true;
    TKyConnection::Connect(connectString);
  }
  void Disconnect() override {
    // With FailDisconnect set, the call goes on and raises even when the connection is already
    // down.
    if (!FConnected && !Script.FailDisconnect) return;
    Log.Add("disconnect timeout " + std::to_string(FTimeout));
    // Cleared before the exception, so a failed disconnect still leaves the connection down.
    FConnected = false;
    if (Script.FailDisconnect) throw Exception(UnicodeString(u"disconnect failed"));
  }
  bool SetProp(Integer prop, const Variant& value) override {
    // The base class accepts this property without storing it. Keeping it here lets tests see the
    // time-out change and return.
    if (prop == prConnectionTimeout) {
      FTimeout = value.AsInteger();
      return true;
    }
    return TKyConnection::SetProp(prop, value);
  }
  bool GetProp(Integer prop, Variant& value) override {
    if (prop == prConnectionTimeout) {
      value = FTimeout;
      return true;
    }
    return TKyConnection::GetProp(prop, value);
  }

  TCallLog Log;
  TServerScript Script;
  Integer FTimeout = 0;
};

inline TCallLog* TFakeTransaction::Log() {
  if (FConnections.Count() == 0) return nullptr;
  // Only the first listed connection is consulted; one of another class gives null, and then
  // nothing is logged.
  auto* connection = dynamic_cast<TFakeConnection*>(FConnections.GetItems(0));
  return connection ? &connection->Log : nullptr;
}

inline TServerScript* TFakeTransaction::Script() {
  if (FConnections.Count() == 0) return nullptr;
  auto* connection = dynamic_cast<TFakeConnection*>(FConnections.GetItems(0));
  return connection ? &connection->Script : nullptr;
}

inline TCallLog* TFakeCommand::Log() {
  // A dynamic_cast of a null pointer gives null, so a command without a connection runs without
  // logging.
  auto* connection = dynamic_cast<TFakeConnection*>(FConnection);
  return connection ? &connection->Log : nullptr;
}

inline TServerScript* TFakeCommand::Script() {
  auto* connection = dynamic_cast<TFakeConnection*>(FConnection);
  return connection ? &connection->Script : nullptr;
}

}  // namespace fake
