// The run-time library's exception classes. Every exception of the system derives from
// Exception, which holds a UTF-16 message; what() gives the message in UTF-8.
#pragma once

#include "RtlTypes.h"

#include <exception>

class Exception : public std::exception {
public:
  explicit Exception(UnicodeString msg);
  explicit Exception(std::string_view utf8Msg);
  ~Exception() override = default;

  const UnicodeString& Message() const noexcept { return FMessage; }
  void SetMessage(UnicodeString msg);
  const char* what() const noexcept override { return FUtf8.c_str(); }

private:
  UnicodeString FMessage;
  std::string FUtf8;
};

// Conversion of a value between types or from text failed.
class EConvertError : public Exception { public: using Exception::Exception; };
// A value outside the range of its target type.
class ERangeError : public Exception { public: using Exception::Exception; };
// Misuse of a list: index out of bounds, duplicates where none are allowed.
class EListError : public Exception { public: using Exception::Exception; };
// A bad argument given by a caller.
class EArgumentException : public Exception { public: using Exception::Exception; };
// An operation the object cannot do in its state.
class EInvalidOperation : public Exception { public: using Exception::Exception; };
// A base-class operation that a derived class must supply.
class EAbstractError : public Exception { public: using Exception::Exception; };
// Variant conversion failures ("Could not convert variant of type ...").
class EVariantError : public Exception { public: using Exception::Exception; };
// An object is not of the class a cast asked for ("Invalid class typecast").
class EInvalidCast : public Exception { public: using Exception::Exception; };
// An allocation failed ("Out of memory").
class EOutOfMemory : public Exception { public: using Exception::Exception; };
// An integer result does not fit its type ("Integer overflow").
class EIntOverflow : public Exception { public: using Exception::Exception; };
// The silent exception: an operation stopped on purpose (an error handler chose not to
// report the error); "Operation aborted".
class EAbort : public Exception {
public:
  EAbort() : Exception(UnicodeString(u"Operation aborted")) {}
  using Exception::Exception;
};

// An operating-system call failed; ErrorCode is the system's error number.
class EOSError : public Exception {
public:
  EOSError(UnicodeString msg, int errorCode) : Exception(std::move(msg)), FErrorCode(errorCode) {}
  int ErrorCode() const noexcept { return FErrorCode; }

private:
  int FErrorCode;
};

// An internal consistency check failed. Thrown, never aborts.
class EAssertionFailed : public Exception {
public:
  EAssertionFailed(UnicodeString msg, const char* file, int line);
  const char* File() const noexcept { return FFile; }
  int Line() const noexcept { return FLine; }

private:
  const char* FFile;
  int FLine;
};

// EListError "List index out of bounds (<index>)".
[[noreturn]] void ListIndexError(Int64 index);
// EInvalidCast "Invalid class typecast".
[[noreturn]] void InvalidCastError();

// "Assertion failure (<file>, line <n>)" or "<msg> (<file>, line <n>)".
[[noreturn]] void AssertFailed(const char* msg, const char* file, int line);
[[noreturn]] void AssertFailedW(const UnicodeString& msg, const char* file, int line);
// The "Must be overrided" assertion of abstract base operations.
[[noreturn]] void AbstractError(const char* file, int line);

#define KY_ASSERT(cond) \
  do { if (!(cond)) ::AssertFailed("Assertion failure", __FILE__, __LINE__); } while (0)
#define KY_ASSERT_MSG(cond, msg) \
  do { if (!(cond)) ::AssertFailed((msg), __FILE__, __LINE__); } while (0)
#define KY_ABSTRACT() ::AbstractError(__FILE__, __LINE__)
