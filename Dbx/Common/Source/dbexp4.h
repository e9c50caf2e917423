// The flat driver API the framework's dynamic driver loader binds by name: C functions over
// handles (driver, connection, command, reader, metadata command, transaction), each
// answering a 32-bit result with texts as zero-terminated UTF-16. This header holds the
// loader, driver, connection, transaction and DBXBase_ functions and the helpers other
// units of the flat API use.
//
// Every export catches every exception: the message stays on the handle for
// DBXBase_GetErrorMessage where there is one, and the answer is 65535.
#pragma once

#include "DbxTypes.h"
#include "RtlTypes.h"
#include "dbexp.h"

#include <memory>

using TDBXFlatHandle = void*;

// One transaction handed to the framework: its connection and the framework's record.
class TKySQLTransaction {
public:
  TKySQLTransaction(TKySQLConnection* AConnection, const TTransactionDesc& ADesc) noexcept
      : Connection(AConnection), TransactionDesc(ADesc) {}

  TKySQLConnection* Connection;
  TTransactionDesc TransactionDesc;
};

class TKySQLCommandCursor;

// One parameter as the framework declared it (DBXParameterRow_SetParameterType). Name keeps
// the address of the framework's text; the text itself is not copied.
class TKySQLParameter {
public:
  const WideChar* Name = nullptr;
  Integer ChildPosition = 0;
  Integer ParamDirection = 0;  // 1 in, 2 out, 3 in/out, 4 return value
  Integer DBXType = 0;
  Integer DBXSubType = 0;
  Int64 Size = 0;
  Int64 Precision = 0;
  Integer Scale = 0;
};

using TKySQLParameters = std::vector<std::unique_ptr<TKySQLParameter>>;

// A command handle of the flat API: one server cursor over the connection's record-set
// class, the declared parameters and the values bound to them. Its cursor is the reader of
// every execution that returns rows.
class TKySQLCommandWrapper : public TKySQLObject {
  RTL_CLASS(TKySQLCommandWrapper, TKySQLObject)
  explicit TKySQLCommandWrapper(TKySQLConnection* AConnection);
  ~TKySQLCommandWrapper() override;

  // The text with its question-mark markers rewritten; the cursor is closed first. With the
  // connection's "Prepared" on and onServer the statement is parsed and described on the
  // server now (an immediate execution does not prepare first).
  void Prepare(const UnicodeString& sql, bool onServer = true);
  // Binds the values and runs the statement; the cursor when it returns rows, else nullptr.
  // Out, in/out and return-value parameters take the first row of the result instead.
  TKySQLCursor* Execute();
  // Binds every out and return-value parameter as null (in/out ones keep their value).
  void SetCommandOutputParameters();
  // The value of the parameter at the 0-based ordinal after the last execution in the core
  // form code (0: its own) into buffer of the declared size; blank tells null. 8 when the
  // ordinal was never declared, 14 when a text does not fit the buffer.
  Word GetCommandParameter(Integer ordinal, Word code, void* buffer, Integer& blank);
  // The same into a buffer of size bytes (the older generation passes its own length).
  Word GetCommandParameter(Integer ordinal, Word code, void* buffer, Int64 size, Integer& blank);
  // The parameters of the core command (those of the last execution or prepare).
  Integer GetParameterCount();
  // The question-mark markers of the prepared text.
  Integer MarkerCount() const noexcept { return FMarkers; }
  // Declares the parameter at the 0-based ordinal (0 to 65534) as the framework describes it.
  void DeclareParameter(Integer ordinal, const TKySQLParameter& parameter);
  // Forgets every declaration.
  void ClearDeclarations() noexcept {
    Parameters.clear();
    FParamNames.clear();
  }
  // Framework type, subtype, size, precision, scale and null flag (-1 null) of the 0-based
  // ordinal of the core command's parameters; 8 beyond them.
  Word GetParameterType(Integer ordinal, Integer& type, Integer& subType, Int64& size, Int64& precision,
                        Integer& scale, Integer& isNull);
  // A value for the 0-based ordinal in the core data type (null: an empty Variant).
  void BindValue(Integer ordinal, Word dataType, const Variant& value, bool isNull);
  // Rows per fetch block; 0 or less: the record set's default.
  void SetRowSetSize(Integer value);
  // Marks the command as a call of a stored routine: its text is then the routine's name
  // ("schema.name", ":n" picks the n-th overload), and every declared parameter is an
  // argument or a result of the call.
  void SetStoredProc(bool value);
  bool IsStoredProc() const noexcept { return FIsStoredProc; }
  Int64 RowsAffected() const noexcept { return FRowsAffected; }
  Word GetError(const std::exception& e);
  const UnicodeString& ErrorMessage() const noexcept { return FErrorMsg; }
  TKySQLCursor* Cursor() const noexcept;
  TKySQLConnection* Connection() const noexcept { return FConnection; }

  TKySQLParameters Parameters;

private:
  struct TBoundValue {
    bool Bound = false;
    bool IsNull = true;
    Word DataType = 0;
    Variant Value;
  };
  struct TCoreParam {
    Integer Ordinal;  // the framework's 0-based ordinal
    TParamDirection Direction;
    Word DataType;
  };

  // The core command's parameters: the declared ones in order, where those sent to the
  // server take the markers in turn. Raises when a marker has no value.
  std::vector<TCoreParam> CoreParams() const;
  // A stored-routine call: every declared parameter in order, out ones without a value.
  std::vector<TCoreParam> ProcParams() const;
  // The call text of the routine for the core command's parameters, unless the statement
  // is still prepared for them.
  void BuildProcCall();
  void ConnectCore();
  // checkWidth: a value of fixed width larger than size is refused with 14.
  Word ReadParameter(Integer ordinal, Word code, void* buffer, Int64 size, bool checkWidth, Integer& blank);
  // Puts the list into the core command; a statement prepared for another list is
  // unprepared first.
  void ApplyCoreParams(const std::vector<TCoreParam>& list);
  void UnprepareStatement();
  // Runs the statement; with "SkipTransError" inside a transaction a failure goes back to a
  // savepoint set before it.
  TKySQLCursor* ExecuteGuarded(bool outputs);
  TKySQLCursor* DoExecute(bool outputs);
  std::vector<TTraceParam> TraceParams();

  TKySQLConnection* FConnection;  // not owned; outlives its commands
  std::unique_ptr<TKySQLCommandCursor> FCursor;
  std::vector<TBoundValue> FValues;
  UnicodeString FErrorMsg;
  Integer FDefaultRowSetSize = 0;
  Integer FRowSetSize = 0;
  Int64 FRowsAffected = 0;
  Integer FMarkers = 0;
  std::vector<Integer> FCoreIndex;  // framework ordinal -> core parameter index, -1 none
  bool FPrepared = false;
  bool FIsStoredProc = false;
  UnicodeString FProcName;                // the routine's name as the framework gave it
  std::vector<UnicodeString> FParamNames;  // the declared names, copied
};

// sql with each question-mark parameter marker rewritten as :1, :2, ... Marks inside strings,
// quoted names, comments and dollar-quoted bodies stay, and so do the operators ?, ?|, ?&,
// ?# and ?- (a ? that follows a value). count: the markers rewritten.
UnicodeString FixParams(const UnicodeString& sql, Integer& count);

// The value of the first entry named name (ASCII case ignored); empty when none.
UnicodeString GetParamValue(UnicodeStringView name, Integer count, const WideChar* const* names,
                            const WideChar* const* values);
// The low 16 bits of a driver-interface result.
inline Integer GetErrorCode(Integer result) noexcept { return static_cast<Integer>(static_cast<Word>(result)); }
// The process-wide transaction id: 1 for the first transaction, then counting up.
Cardinal GetTransactionID() noexcept;
// The framework generation from the "DriverPackageLoader" text: the three characters that end
// in the "0" of "0.bpl" (110 without one; 0 when they are no number).
Cardinal GenerationOfPackageLoader(UnicodeStringView value) noexcept;
// The trace bridge a connection calls: the framework callback with (client info, category,
// zero-terminated text).
void Dbx4CallbackFunc(void* callback, const UnicodeString& message, Integer category, void* clientInfo);

// The handle as a metadata command, or nullptr (dbexp4MetaData.cpp).
TKySQLMetaData* MetaDataOf(TDBXFlatHandle handle) noexcept;
// Runs a metadata command text ("GetTables public.orders View", ...); reader: the metadata
// object's cursor, or null. An unknown command answers 5.
Integer RunMetaDataCommand(TKySQLMetaData& md, const WideChar* text, TDBXFlatHandle* reader) noexcept;
// Keeps the text for the next DBXCommand_Execute; 0.
Integer StoreMetaDataCommand(TKySQLMetaData& md, const WideChar* text) noexcept;

extern "C" {
Integer DBXLoader_GetDriver(Integer count, const WideChar* const* names, const WideChar* const* values,
                            WideChar* errorMessage, TDBXFlatHandle* driver) noexcept;
Integer DBXDriver_CreateConnection(TDBXFlatHandle driver, TDBXFlatHandle* connection) noexcept;
Integer DBXDriver_GetVersion(TDBXFlatHandle driver, WideChar* version, Integer maxLength) noexcept;
Integer DBXConnection_Connect(TDBXFlatHandle connection, Integer count, const WideChar* const* names,
                              const WideChar* const* values) noexcept;
Integer DBXConnection_Disconnect(TDBXFlatHandle connection) noexcept;
Integer DBXConnection_SetCallbackEvent(TDBXFlatHandle connection, void* clientInfo,
                                       TDBXTraceCallback callback) noexcept;
Integer DBXConnection_CreateCommand(TDBXFlatHandle connection, const WideChar* commandType,
                                    TDBXFlatHandle* command) noexcept;
Integer DBXConnection_GetMetaData(TDBXFlatHandle connection, TDBXFlatHandle* metaData) noexcept;
Integer DBXConnection_BeginTransaction(TDBXFlatHandle connection, TDBXFlatHandle* transaction,
                                       Integer isolation) noexcept;
Integer DBXConnection_Commit(TDBXFlatHandle connection, TDBXFlatHandle transaction) noexcept;
Integer DBXConnection_Rollback(TDBXFlatHandle connection, TDBXFlatHandle transaction) noexcept;
Integer DBXConnection_GetIsolation(TDBXFlatHandle connection, Integer* isolation) noexcept;
Integer DBXConnection_GetVendorProperty(TDBXFlatHandle connection, const WideChar* name, WideChar* value,
                                        Integer maxLength) noexcept;
Integer DBXBase_GetErrorMessageLength(TDBXFlatHandle handle, Integer lastResult, Integer* length) noexcept;
Integer DBXBase_GetErrorMessage(TDBXFlatHandle handle, Integer lastResult, WideChar* message) noexcept;
Integer DBXBase_Close(TDBXFlatHandle handle) noexcept;
}
