// Numeric property ids through which the layers configure each other with SetProp/GetProp
// and a Variant value. Ids 1-99 are the core ids below; ids from 1001 on belong to the
// server layer and are defined there. Only the numbers cross between classes.
//
// Contract of SetProp/GetProp: a class answers its own ids and passes every other id, with
// the value unchanged, to its base class. The core operation fails with KY_PROP_UNKNOWN
// for an id that no class answers: that is a programming error, never bad input.
#pragma once

#include "RtlTypes.h"

// ---- Core property ids ------------------------------------------------------------------------
inline constexpr Integer prConnectionTimeout = 4;   // integer, seconds
inline constexpr Integer prAutoCommit = 5;          // boolean
inline constexpr Integer prScanParams = 7;          // boolean
inline constexpr Integer prRowsAffected = 9;        // integer (server layer, get)
inline constexpr Integer prUniDirectional = 10;     // boolean
inline constexpr Integer prFetchRows = 11;          // integer
inline constexpr Integer prFetchAll = 12;           // boolean
inline constexpr Integer prLongStrings = 14;        // boolean
inline constexpr Integer prFlatBuffers = 15;        // boolean
inline constexpr Integer prDisableParamScan = 20;   // boolean
inline constexpr Integer prIsolationLevel = 22;     // TKyIsolationLevel ordinal
inline constexpr Integer prTransactionReadOnly = 23;  // boolean (transaction)
inline constexpr Integer prDatabase = 24;           // string
inline constexpr Integer prPort = 25;               // integer
inline constexpr Integer prMaxStringSize = 26;      // integer, 0 = no limit
inline constexpr Integer prEnableBCD = 27;          // boolean: map numerics to BCD
inline constexpr Integer prEnableFMTBCD = 28;       // boolean
inline constexpr Integer prIsReturning = 32;        // boolean (server layer, command, get)
inline constexpr Integer prLastInsertId = 35;       // 64-bit integer
inline constexpr Integer prExtendedFieldsInfo = 37; // boolean
inline constexpr Integer prMultipleConnections = 46;  // boolean (server layer)
inline constexpr Integer prPrefetchRows = 48;       // integer (server layer, record set), 0 = automatic
inline constexpr Integer prUuidWithBraces = 47;     // boolean
inline constexpr Integer prUseSSL = 61;             // boolean
inline constexpr Integer prSSLCA = 62;              // string
inline constexpr Integer prSSLCert = 63;            // string
inline constexpr Integer prSSLKey = 64;             // string
inline constexpr Integer prSSLCipher = 65;          // string
inline constexpr Integer prSSLIgnoreServerCertificateValidity = 66;     // boolean
inline constexpr Integer prSSLIgnoreServerCertificateConstraints = 67;  // boolean
inline constexpr Integer prSSLTrustServerCertificate = 68;              // boolean
inline constexpr Integer prSSLIgnoreServerCertificateInsecurity = 69;   // boolean
inline constexpr Integer prIPVersion = 80;          // integer (server layer)
inline constexpr Integer prCommandTimeout = 89;     // integer, seconds (server layer, command)
inline constexpr Integer prUseUnicode = 90;         // boolean (server layer)
inline constexpr Integer prBatchIters = 93;         // integer
inline constexpr Integer prBatchOffset = 94;        // integer

// The first id of the server layer's own range.
inline constexpr Integer prServerLayerFirst = 1001;

// Isolation levels travel as these ordinals.
enum TKyIsolationLevel {
  ilReadCommitted = 0,
  ilReadUnCommitted = 1,
  ilRepeatableRead = 2,
  ilIsolated = 3,
  ilSnapshot = 4,
  ilCustom = 5
};

// ---- Description of the core ids ---------------------------------------------------------------

// The type a setter converts the Variant to, and a getter answers.
enum class TKyPropType { Boolean, Integer, Int64, String };

// Which core class answers an id (server-layer ids are answered only by the server classes).
enum class TKyPropOwner { Connection, Command, RecordSet, Transaction };

struct TKyPropInfo {
  Integer Id;
  const char* Name;
  TKyPropType Type;
  TKyPropOwner Owner;
  // Answered by the server layer only; the core class asserts (or, for the ids whose core
  // operation is "set ignored"/"get answers 0", does what that row says).
  bool ServerLayerOnly;
  // Value in a new core object: 0/1 for booleans, the number for integers; strings start
  // empty. ServerDefault is the value in a new PostgreSQL object where it differs.
  Int64 CoreDefault;
  Int64 ServerDefault;
};

// The core ids in ascending order.
const TKyPropInfo* CorePropInfos(Integer& count) noexcept;
// The description of a core id, or nullptr.
const TKyPropInfo* FindCorePropInfo(Integer id) noexcept;

// Fails the assertion whose message is the id in decimal, with file and line.
[[noreturn]] void PropNotHandled(Integer prop, const char* file, int line);

#define KY_PROP_UNKNOWN(prop) ::PropNotHandled((prop), __FILE__, __LINE__)
