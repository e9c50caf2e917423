/*
 * Keeps each exception's UTF-16 message and its UTF-8 copy in step, and gives callers out-of-line
 * functions that build the message text and throw.
 */
#include "RtlExcept.h"

#include <cstring>

// FMessage is declared before FUtf8, so it is already filled when converted; msg itself has been
// moved from.
Exception::Exception(UnicodeString msg) : FMessage(std::move(msg)), FUtf8(ToUtf8(FMessage)) {}

Exception::Exception(std::string_view utf8Msg) : FMessage(FromUtf8(utf8Msg)), FUtf8(utf8Msg) {}

// Invalidates pointers obtained earlier from what().
void Exception::SetMessage(UnicodeString msg) {
  FMessage = std::move(msg);
  FUtf8 = ToUtf8(FMessage);
}

namespace {
UnicodeString WithLocation(const UnicodeString& msg, const char* file, int line) {
  return msg + u" (" + FromUtf8(file ? file : "") + u", line " + FromLatin1(std::to_string(line)) + u")";
}
}  // namespace

// FFile keeps the pointer, not a copy, so the text must outlive the exception, as a __FILE__
// literal does.
EAssertionFailed::EAssertionFailed(UnicodeString msg, const char* file, int line)
    : Exception(WithLocation(msg, file, line)), FFile(file), FLine(line) {}

void AssertFailed(const char* msg, const char* file, int line) {
  throw EAssertionFailed(FromUtf8(msg ? msg : "Assertion failure"), file, line);
}

void AssertFailedW(const UnicodeString& msg, const char* file, int line) {
  throw EAssertionFailed(msg, file, line);
}

// Handlers for EAbstractError do not catch this.
void AbstractError(const char* file, int line) {
  throw EAssertionFailed(u"Must be overrided", file, line);
}

void ListIndexError(Int64 index) {
  throw EListError(u"List index out of bounds (" + FromLatin1(std::to_string(index)) + u")");
}

void InvalidCastError() {
  throw EInvalidCast(UnicodeString(u"Invalid class typecast"));
}
