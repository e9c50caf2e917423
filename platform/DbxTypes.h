// The dbExpress framework's side of the driver interface, as far as the driver objects see
// it: result codes, connection option ids, transaction descriptions, trace categories and
// the trace callback. A stand-in of our own: the framework's headers are not on this
// platform.
#pragma once

#include "RtlTypes.h"

// ---- Result codes of the driver interface (16-bit) --------------------------------------------
inline constexpr Word dbxrSuccess = 0;
inline constexpr Word dbxrWrongHandleKind = 4;
inline constexpr Word dbxrNotSupported = 5;
inline constexpr Word dbxrNoParameter = 8;
inline constexpr Word dbxrBadCustomString = 9;
inline constexpr Word dbxrEndOfRows = 10;
inline constexpr Word dbxrInvalidLogin = 12;  // login rejected (SQLSTATE 28000)
inline constexpr Word dbxrBufferTooSmall = 14;
inline constexpr Word dbxrIsolationNotSupported = 15;
inline constexpr Word dbxrVersionNotSupported = 28;
inline constexpr Word dbxrNoMoreResults = 100;
inline constexpr Word dbxrFailure = 65535;  // the interface's -1: the message is kept

// ---- Connection option ids the framework itself defines ---------------------------------------
inline constexpr Integer eConnAutoCommit = 0;
inline constexpr Integer eConnBlockingMode = 1;
inline constexpr Integer eConnRoleName = 3;
inline constexpr Integer eConnWaitOnLocks = 4;
inline constexpr Integer eConnCommitRetain = 5;
inline constexpr Integer eConnTxnIsoLevel = 6;
inline constexpr Integer eConnServerVersion = 8;
inline constexpr Integer eConnCallBack = 9;
inline constexpr Integer eConnHostName = 10;
inline constexpr Integer eConnDatabaseName = 11;
inline constexpr Integer eConnCallBackInfo = 12;
inline constexpr Integer eConnSQLDialect = 16;
inline constexpr Integer eConnTrimChar = 25;
inline constexpr Integer eConnQualifiedName = 26;
inline constexpr Integer eConnObjectName = 29;
inline constexpr Integer eConnQuotedObjectName = 30;

// ---- Transactions ------------------------------------------------------------------------------
enum TTransIsolationLevel : Byte {
  xilREADCOMMITTED = 0,
  xilREPEATABLEREAD = 1,
  xilDIRTYREAD = 2,
  xilCUSTOM = 3,
  xilSNAPSHOT = 4
};

// The framework's record for one transaction, packed as the framework lays it out.
#pragma pack(push, 1)
struct TTransactionDesc {
  Cardinal TransactionID = 0;
  Cardinal GlobalID = 0;
  TTransIsolationLevel IsolationLevel = xilREADCOMMITTED;
  Cardinal CustomIsolation = 0;
};
#pragma pack(pop)
static_assert(sizeof(TTransactionDesc) == 13);

// ---- Tracing -----------------------------------------------------------------------------------
// The categories the framework's trace callback receives (TSQLTraceFlag).
enum TSQLTraceFlag : Integer {
  traceQPREPARE = 1,
  traceQEXECUTE = 2,
  traceERROR = 4,
  traceCONNECT = 16,
  traceTRANSACT = 32,
  traceBLOB = 64,
  traceMISC = 128,
  traceDATAOUT = 1024
};

// The framework's trace callback of the current generation: its client information, the
// category and the zero-terminated UTF-16 text. The answer is not looked at.
using TDBXTraceCallback = Integer (*)(void* clientInfo, Integer category, const WideChar* text);

// ---- Field types and subtypes of the framework (columns and parameters) -------------------------
// Value widths as the framework reads them from a getter's buffer are noted where they matter.
inline constexpr Word fldUNKNOWN = 0;
inline constexpr Word fldZSTRING = 1;    // 8-bit text, zero-terminated
inline constexpr Word fldDATE = 2;       // 32-bit day number
inline constexpr Word fldBLOB = 3;
inline constexpr Word fldBOOL = 4;       // 16-bit, 0 or 1
inline constexpr Word fldINT16 = 5;
inline constexpr Word fldINT32 = 6;
inline constexpr Word fldFLOAT = 7;      // 8-byte float
inline constexpr Word fldBCD = 8;        // TBcd, 34 bytes
inline constexpr Word fldBYTES = 9;
inline constexpr Word fldTIME = 10;      // 32-bit milliseconds of the day
inline constexpr Word fldTIMESTAMP = 11;
inline constexpr Word fldUINT16 = 12;
inline constexpr Word fldUINT32 = 13;
inline constexpr Word fldVARBYTES = 15;  // 16-bit length, then the bytes
inline constexpr Word fldCURSOR = 17;
inline constexpr Word fldINT64 = 18;
inline constexpr Word fldADT = 20;       // object
inline constexpr Word fldARRAY = 21;
inline constexpr Word fldREF = 22;
inline constexpr Word fldTABLE = 23;     // nested table
inline constexpr Word fldDATETIME = 24;  // TSQLTimeStamp, 16 bytes
inline constexpr Word fldFMTBCD = 25;    // TBcd, 34 bytes
inline constexpr Word fldWIDESTRING = 26;
inline constexpr Word fldSINGLE = 27;    // 4-byte float
inline constexpr Word fldINT8 = 28;      // 1 byte, signed
inline constexpr Word fldUINT8 = 29;     // 1 byte
inline constexpr Word fldVARIANT = 35;

inline constexpr Word fldstMONEY = 21;      // with fldFLOAT
inline constexpr Word fldstMEMO = 22;       // with fldBLOB
inline constexpr Word fldstBINARY = 23;     // with fldBLOB
inline constexpr Word fldstFIXED = 31;      // with fldZSTRING
inline constexpr Word fldstWIDEMEMO = 32;   // UTF-16: with fldZSTRING, fldBLOB, fldWIDESTRING
inline constexpr Word fldstGUID = 40;       // with fldZSTRING and fldWIDESTRING

// The generation of objects made through the older generation's interface references: it
// has no framework generation number, so a value no package loader name gives.
inline constexpr Cardinal kOlderGeneration = 0x10000;
inline constexpr bool IsOlderGeneration(Cardinal ideVer) noexcept { return ideVer == kOlderGeneration; }

// Framework generations without 8-bit integers and 4-byte floats: those travel as 16-bit
// integers and 8-byte floats.
inline constexpr bool IsNarrowTypeGeneration(Cardinal ideVer) noexcept {
  return ideVer == 110 || ideVer == 120 || IsOlderGeneration(ideVer);
}

// ---- Cursor option ids --------------------------------------------------------------------------
inline constexpr Integer eCurObjectTypeName = 1;

// The result of QueryInterface for an interface the object does not implement.
inline constexpr Integer E_NOINTERFACE_RESULT = static_cast<Integer>(0x80004002u);
