// The SQL tokenizer for PostgreSQL text (TPgParser): the SQL tokenizer with PostgreSQL's
// keywords and type names, "[" and "]", its clause order, nested block comments, E'...'
// strings with backslash escapes, dollar quoting and identifier letters; and the scan for
// the ":name" parameter markers of a statement text.
//
// Keyword codes below 1100 are words that may also stand as names; codes from 1100 on are
// type names, never taken for a parameter name. The shared tables are built by the unit's
// start-up step and only read after it.
#pragma once

#include "KyParser.h"
#include "RtlTypes.h"

#include <vector>

// ---- Lexem codes of the PostgreSQL tables -----------------------------------------------------

inline constexpr Integer lxCALL = 158;
inline constexpr Integer lxCREATE = 159;
inline constexpr Integer lxALTER = 1000;
inline constexpr Integer lxBETWEEN = 1001;
inline constexpr Integer lxCROSS = 1002;
inline constexpr Integer lxEXCEPT = 1003;
inline constexpr Integer lxILIKE = 1004;
inline constexpr Integer lxLIKE = 1005;
inline constexpr Integer lxSHOW = 1006;
inline constexpr Integer lxWINDOW = 1007;
// The type names: 1100 ("BIGINT") to 1156 ("XML").
inline constexpr Integer lxPgFirstTypeName = 1100;
inline constexpr Integer lxPgLastTypeName = 1156;

// Built by the unit's start-up step; nullptr before it and after shut-down.
TLexemList* PgKeywordLexems() noexcept;
TLexemList* PgSymbolLexems() noexcept;
TClauseList* PgClauses() noexcept;

// ---- TPgParser --------------------------------------------------------------------------------

class TPgParser : public TSQLParser {
  RTL_CLASS(TPgParser, TSQLParser)
  TPgParser() : TPgParser(UnicodeString()) {}
  explicit TPgParser(UnicodeString text);
  ~TPgParser() override = default;

  // The PostgreSQL tables, "/*" "*/" comments and dollar quoting.
  void InitParser() override;
  // A-Z, a-z, "_", "#" and U+0080 to U+FFFF.
  bool IsAlpha(char16_t ch) override;
  // The end of an E'...' string body: a backslash keeps the next character (a quote
  // included) inside it, and a doubled quote stands for one quote.
  void ToRightQuoteP(char16_t quote) override;
  // ToRightQuoteP for the body of an E'...' string, the plain search otherwise.
  void ToRightQuote(char16_t quote) override;
  // The core join words and CROSS.
  bool IsJoinLexem(Integer code) override;

protected:
  // Block comments nest: "/* a /* b */ c */" is one comment.
  Integer ToCommentEnd(Integer pos) override;

private:
  // Whether the string whose body starts at Pos was written E'...' (or e'...'): the letter
  // before the opening quote stands alone, not at the end of a longer name.
  bool IsEscapeStringBody() const noexcept;
};

inline constexpr TSQLParserClass TPgParserClassRef = &CreateSQLParserOf<TPgParser>;

// ---- Parameter markers ------------------------------------------------------------------------

// One parameter marker of an SQL text: ":" directly followed by a name (plain or in double
// quotes), by a keyword whose code is below 1100, or at the top level by a number.
struct TPgParamMarker {
  UnicodeString Name;     // without surrounding double quotes, doubled quotes undone
  Integer StartPosition;  // 1-based position of the ":"
  Integer EndPosition;    // 1-based, just after the name
};

// The markers of sql in text order. Nothing inside a string (E'...' with its escapes), a
// quoted name, a comment (nested ones too) or a dollar-quoted body is a marker, nor the
// type name after a "::" cast; inside square brackets a ":" followed by a number is a slice
// bound, not a marker.
std::vector<TPgParamMarker> FindPgParamMarkers(const UnicodeString& sql);
