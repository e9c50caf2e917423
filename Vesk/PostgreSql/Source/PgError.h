// Server errors and notices: EPgError carries every field of a PostgreSQL ErrorResponse or
// NoticeResponse next to the message, TPgSeverity is the server's severity scale and
// TPgErrors collects the notices of one request.
#pragma once

#include "KyTypes.h"
#include "RtlTypes.h"

#include <memory>
#include <vector>

enum TPgSeverity : Byte {
  sError = 0,
  sFatal = 1,
  sPanic = 2,
  sWarning = 3,
  sNotice = 4,
  sDebug = 5,
  sInfo = 6,
  sLog = 7,
  sUnknown = 8
};

// A server error, a notice, or a failure of the protocol engine. The message is the server's
// primary message. ErrorCode() is the SQLSTATE text (or the decimal text of a numeric code the
// driver made itself); the integer code of the base class (EKyError::ErrorCode()) is the
// SQLSTATE read as a decimal number, 0 when it is not one.
class EPgError : public EKyError {
public:
  EPgError(TPgSeverity severity, const UnicodeString& msg);
  // A numeric code: the SQLSTATE text becomes its decimal form (channel failures use this
  // with sFatal and the socket error code).
  EPgError(TPgSeverity severity, Integer errorCode, const UnicodeString& msg);
  EPgError(TPgSeverity severity, const UnicodeString& errorCode, const UnicodeString& msg,
           const UnicodeString& detailMsg, const UnicodeString& hint, const UnicodeString& callStack,
           const UnicodeString& fileName, const UnicodeString& procedureName, Integer position,
           Integer lineNumber);
  EPgError(const EPgError&) = default;
  ~EPgError() override = default;

  TPgSeverity Severity() const noexcept { return FSeverity; }
  // The SQLSTATE text; hides the integer ErrorCode of EKyError on purpose.
  const UnicodeString& ErrorCode() const noexcept { return FErrorCode; }
  const UnicodeString& DetailMsg() const noexcept { return FDetailMsg; }
  const UnicodeString& Hint() const noexcept { return FHint; }
  // Field W: the context ("where") of the error.
  const UnicodeString& CallStack() const noexcept { return FCallStack; }
  const UnicodeString& FileName() const noexcept { return FFileName; }
  const UnicodeString& ProcedureName() const noexcept { return FProcedureName; }
  // 1-based position in the statement text; 0 when the server gave none.
  Integer Position() const noexcept { return FPosition; }
  Integer LineNumber() const noexcept { return FLineNumber; }

  // FATAL or PANIC: the server has ended the session, the connection is lost.
  bool IsFatalError() const noexcept { return FSeverity == sFatal || FSeverity == sPanic; }

private:
  TPgSeverity FSeverity;
  UnicodeString FErrorCode;
  UnicodeString FDetailMsg;
  UnicodeString FHint;
  UnicodeString FCallStack;
  UnicodeString FFileName;
  UnicodeString FProcedureName;
  Integer FPosition = 0;
  Integer FLineNumber = 0;
};

// The notices of one request, in arrival order. The list owns them.
class TPgErrors {
public:
  TPgErrors() = default;
  TPgErrors(const TPgErrors&) = delete;
  TPgErrors& operator=(const TPgErrors&) = delete;

  Integer Add(std::unique_ptr<EPgError> notice);
  void Clear() noexcept { FItems.clear(); }
  Integer Count() const noexcept { return static_cast<Integer>(FItems.size()); }
  // The notice at index; EListError for an index out of bounds.
  EPgError& GetError(Integer index) const;
  EPgError& operator[](Integer index) const { return GetError(index); }

private:
  std::vector<std::unique_ptr<EPgError>> FItems;
};
