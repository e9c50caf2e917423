// The abstract data-access classes that a server layer implements (connection, command,
// record set, transaction, SQL info, metadata). So far this holds the statement kinds that
// the protocol engine already needs; the classes join it.
#pragma once

#include "RtlTypes.h"

// Kind of a statement, as the command's classification finds it.
enum TParsedSQLType : Byte {
  qtUnparsed = 0,
  qtUnknown = 1,
  qtSelect = 2,
  qtCursor = 3,
  qtInsert = 4,
  qtUpdate = 5,
  qtDelete = 6,
  qtInsertReturning = 7,
  qtUpdateReturning = 8,
  qtExecuteBlock = 9,
  qtCreate = 10,
  qtDrop = 11,
  qtCallProc = 12,
  qtSelectProc = 13,
  qtSelectInto = 14,
  qtDeleteReturning = 15,
  qtInsertOnConflict = 16,
  qtUpdateOrInsert = 17,
  qtInsertOnConflictReturning = 18
};
