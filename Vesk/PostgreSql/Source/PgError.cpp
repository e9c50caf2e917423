/*
 * Builds server errors and notices from text fields or from a numeric code, and keeps notices in
 * an owning list. The long constructor stores the fields as received and derives the base class's
 * integer code from the SQLSTATE text; the numeric constructor goes the other way and makes the
 * text from the number.
 */
#include "PgError.h"

#include "RtlExcept.h"

#include <string>

namespace {

// The SQLSTATE as a number when the whole text is a decimal integer that fits 32 bits
// ("08006" gives 8006), else 0 ("42P01", "").
Integer SqlStateToInt(const UnicodeString& code) {
  std::size_t i = 0;
  bool negative = false;
  if (i < code.size() && (code[i] == u'+' || code[i] == u'-')) {
    negative = code[i] == u'-';
    ++i;
  }
  if (i == code.size()) return 0;
  Int64 value = 0;
  for (; i < code.size(); ++i) {
    const char16_t c = code[i];
    if (c < u'0' || c > u'9') return 0;
    value = value * 10 + (c - u'0');
    // Checked after each digit, so the 64-bit sum cannot overflow however long the text is.
    // 0x80000000 itself passes because "-2147483648" is valid; the range check after the sign
    // refuses it when positive.
    if (value > 0x80000000LL) return 0;
  }
  if (negative) value = -value;
  if (value > 0x7FFFFFFFLL || value < -0x80000000LL) return 0;
  return static_cast<Integer>(value);
}

}  // namespace

EPgError::EPgError(TPgSeverity severity, const UnicodeString& msg)
    : EKyError(0, msg), FSeverity(severity) {}

EPgError::EPgError(TPgSeverity severity, Integer errorCode, const UnicodeString& msg)
    : EKyError(errorCode, msg), FSeverity(severity) {
  const std::string digits = std::to_string(errorCode);
  FErrorCode.assign(digits.begin(), digits.end());
}

EPgError::EPgError(TPgSeverity severity, const UnicodeString& errorCode, const UnicodeString& msg,
                   const UnicodeString& detailMsg, const UnicodeString& hint,
                   const UnicodeString& callStack, const UnicodeString& fileName,
                   const UnicodeString& procedureName, Integer position, Integer lineNumber)
    : EKyError(SqlStateToInt(errorCode), msg),
      FSeverity(severity),
      FErrorCode(errorCode),
      FDetailMsg(detailMsg),
      FHint(hint),
      FCallStack(callStack),
      FFileName(fileName),
      FProcedureName(procedureName),
      FPosition(position),
      FLineNumber(lineNumber) {}

// Takes ownership. The returned index stays valid until Clear, as nothing else removes items.
Integer TPgErrors::Add(std::unique_ptr<EPgError> notice) {
  KY_ASSERT(notice != nullptr);
  FItems.push_back(std::move(notice));
  return Count() - 1;
}

EPgError& TPgErrors::GetError(Integer index) const {
  // Tested before the cast below, which would turn -1 into a huge unsigned index.
  if (index < 0 || index >= Count()) {
    const std::string text = "List index out of bounds (" + std::to_string(index) + ")";
    throw EListError(std::string_view(text));
  }
  return *FItems[static_cast<std::size_t>(index)];
}
