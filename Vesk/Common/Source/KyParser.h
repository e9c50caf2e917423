// The tokenizers: TParser splits a text into lexems, one per call, each with an integer
// code and its text; TSQLParser sets it up for SQL. Lexem codes are negative kind codes
// (identifier, number, string, blank, comment, unmatched symbol), 0 at the end of the text,
// and positive codes from the tokenizer's symbol and keyword tables (TLexemList). The SQL
// codes 100-161 below are the vocabulary of all SQL analysis; descendants extend the tables
// (free codes, codes from 1000 on) but never change these.
//
// The shared tables are built by the unit's start-up step (RtlUnits) and only read after
// it; a tokenizer never frees them.
#pragma once

#include "KyTypes.h"
#include "RtlClasses.h"
#include "RtlSync.h"
#include "RtlTypes.h"

#include <atomic>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

// ---- Lexem codes ------------------------------------------------------------------------------

inline constexpr Integer lkEnd = 0;
inline constexpr Integer lkSymbol = -102;      // a symbol character no table entry matches
inline constexpr Integer lkIdentifier = -103;  // identifier or quoted identifier (quotes kept)
inline constexpr Integer lkNumber = -105;      // unsigned number
inline constexpr Integer lkString = -106;      // quoted or dollar-quoted string
inline constexpr Integer lkBlank = -107;       // run of TAB, LF, CR, space
inline constexpr Integer lkComment = -108;     // line or block comment

// Codes of DefaultSymbolLexems (the SQL symbol table uses the same codes).
inline constexpr Integer lxExclamation = 1;
inline constexpr Integer lxDoubleQuote = 2;
inline constexpr Integer lxSharp = 3;
inline constexpr Integer lxDollar = 4;
inline constexpr Integer lxPercent = 5;
inline constexpr Integer lxAmpersand = 6;
inline constexpr Integer lxApostrophe = 7;
inline constexpr Integer lxLeftBracket = 8;    // (
inline constexpr Integer lxRightBracket = 9;   // )
inline constexpr Integer lxAsterisk = 10;
inline constexpr Integer lxPlus = 11;
inline constexpr Integer lxComma = 12;
inline constexpr Integer lxMinus = 13;
inline constexpr Integer lxPoint = 14;
inline constexpr Integer lxSlash = 15;
inline constexpr Integer lxColon = 16;
inline constexpr Integer lxSemicolon = 17;
inline constexpr Integer lxLess = 18;
inline constexpr Integer lxEqual = 19;
inline constexpr Integer lxMore = 20;
inline constexpr Integer lxQuestion = 21;
inline constexpr Integer lxAt = 22;
inline constexpr Integer lxLeftSqBracket = 23;   // [
inline constexpr Integer lxBackSlash = 24;
inline constexpr Integer lxRightSqBracket = 25;  // ]
inline constexpr Integer lxCircumflex = 26;
inline constexpr Integer lxUnderline = 27;
inline constexpr Integer lxBackQuote = 28;
// Codes of DefaultKeywordLexems.
inline constexpr Integer lxDefAND = 29;
inline constexpr Integer lxDefNOT = 30;
inline constexpr Integer lxDefOR = 31;

// Codes of SQLKeywordLexems. 107, 122, 133, 136, 138-141 and 158-160 carry no word here.
inline constexpr Integer lxALL = 100;
inline constexpr Integer lxAND = 101;
inline constexpr Integer lxAS = 102;
inline constexpr Integer lxBEGIN = 103;
inline constexpr Integer lxBY = 104;
inline constexpr Integer lxCASE = 105;
inline constexpr Integer lxCOMMIT = 106;
inline constexpr Integer lxDELETE = 108;
inline constexpr Integer lxDESC = 109;
inline constexpr Integer lxDISTINCT = 110;
inline constexpr Integer lxELSE = 111;
inline constexpr Integer lxEND = 112;
inline constexpr Integer lxEXECUTE = 113;
inline constexpr Integer lxFETCH = 114;
inline constexpr Integer lxFOR = 115;
inline constexpr Integer lxFROM = 116;
inline constexpr Integer lxFULL = 117;
inline constexpr Integer lxGROUP = 118;
inline constexpr Integer lxHAVING = 119;
inline constexpr Integer lxINNER = 120;
inline constexpr Integer lxINSERT = 121;
inline constexpr Integer lxClause122 = 122;  // a clause word only in a descendant's table
inline constexpr Integer lxINTO = 123;
inline constexpr Integer lxIS = 124;
inline constexpr Integer lxJOIN = 125;
inline constexpr Integer lxLEFT = 126;
inline constexpr Integer lxLIMIT = 127;
inline constexpr Integer lxLOCK = 128;
inline constexpr Integer lxMINUS = 129;
inline constexpr Integer lxNOT = 130;
inline constexpr Integer lxOFFSET = 131;
inline constexpr Integer lxON = 132;
inline constexpr Integer lxONLY = 133;  // the word ONLY in a descendant's table
inline constexpr Integer lxOR = 134;
inline constexpr Integer lxORDER = 135;
inline constexpr Integer lxOUTER = 137;
inline constexpr Integer lxRELEASE = 142;
inline constexpr Integer lxRETURNING = 143;
inline constexpr Integer lxRIGHT = 144;
inline constexpr Integer lxROLLBACK = 145;
inline constexpr Integer lxSAVEPOINT = 146;
inline constexpr Integer lxSELECT = 147;
inline constexpr Integer lxSET = 148;
inline constexpr Integer lxTHEN = 149;
inline constexpr Integer lxTO = 150;
inline constexpr Integer lxTRANSACTION = 151;
inline constexpr Integer lxUNION = 152;
inline constexpr Integer lxUPDATE = 153;
inline constexpr Integer lxWHEN = 154;
inline constexpr Integer lxWHERE = 155;
inline constexpr Integer lxWITH = 156;
inline constexpr Integer lxVALUES = 157;
inline constexpr Integer lxCONFLICT = 161;

// ---- TLexemList ---------------------------------------------------------------------------------

// A table of lexem texts and codes, filled with Add and then Sort'ed. A lookup folds a-z in
// the searched text only, so a key matches only when it is stored in upper case. Lookups
// go through an index by key length that is built on first use and dropped by every change
// of the table; building it is safe when several threads look up at once (first build
// under the lock with a second check, readers take the published index without the lock).
// Changing the table while other threads read it is not: tables change only at start-up.
// One row of a built-in word or symbol table, as the tokenizers' tables are written.
struct TLexemDef {
  const char16_t* Text;
  Integer Code;
};

class TLexemList : public TIntValueStringList {
public:
  // Item indexes of the keys of one length, in list order (so ascending key order once
  // the table is sorted); Buckets[L] is empty for lengths without keys and for L = 0.
  struct TLengthIndex {
    std::vector<std::vector<Integer>> Buckets;
    Integer MaxLength = 0;  // length of the longest key
  };

  TLexemList();
  ~TLexemList() override;
  TLexemList(const TLexemList&) = delete;
  TLexemList& operator=(const TLexemList&) = delete;

  // The keys of `len` characters (building the index when absent); nullptr when there is
  // none of that length.
  const std::vector<Integer>* GetIndex(Integer len);
  // The length of the longest key (builds the index when absent).
  Integer MaxLength();
  // The published index, nullptr while none is built.
  const TLengthIndex* Indexes() const noexcept { return FIndexes.load(std::memory_order_acquire); }

  // The item index of the key equal to `text` with a-z folded to A-Z, or -1. No allocation.
  Integer FindLexem(UnicodeStringView text);

protected:
  void ListChanged() override;
  void CreateIndexes();
  void FreeIndexes();

private:
  std::atomic<const TLengthIndex*> FIndexes{nullptr};
  std::unique_ptr<TLengthIndex> FIndexOwner;  // owns what FIndexes publishes
  TCriticalSection FLock;
};

// ---- TClauseList --------------------------------------------------------------------------------

// An ordered list of clause codes; the order is the order in which clauses follow each other.
class TClauseList : public TObject {
  RTL_CLASS(TClauseList, TObject)
  TClauseList() = default;
  TClauseList(std::initializer_list<Integer> codes) : FItems(codes) {}

  Integer Get(Integer index) const;
  void Put(Integer index, Integer code);
  Integer Add(Integer code);
  // The position of code, -1 when absent.
  Integer IndexOf(Integer code) const noexcept;
  Integer Count() const noexcept { return static_cast<Integer>(FItems.size()); }
  void Clear() noexcept { FItems.clear(); }

private:
  std::vector<Integer> FItems;
};

// ---- Shared tables --------------------------------------------------------------------------------

// Built by the unit's start-up step; nullptr before it and after shut-down.
TLexemList* DefaultSymbolLexems() noexcept;
TLexemList* DefaultKeywordLexems() noexcept;
TLexemList* SQLSymbolLexems() noexcept;
TLexemList* SQLKeywordLexems() noexcept;
TClauseList* SQLClauses() noexcept;

// ---- TParser ----------------------------------------------------------------------------------

// The generic tokenizer. Positions are 1-based and count UTF-16 code units. A tokenizer
// belongs to one thread.
//
// Construction: each class's constructor runs its own class's InitParser (qualified: a
// virtual call from a constructor reaches only the class being built), so a descendant's
// constructor calls Descendant::InitParser(), which first runs the inherited one. InitParser
// only assigns settings and is cheap to repeat.
class TParser : public TObject {
  RTL_CLASS(TParser, TObject)
  TParser() : TParser(UnicodeString()) {}
  explicit TParser(UnicodeString text);
  ~TParser() override = default;
  TParser(const TParser&) = delete;
  TParser& operator=(const TParser&) = delete;

  // Defaults (default tables, "/*" "*/", locale decimal separator, OmitBlank and Uppered on,
  // QuotedString off), then ToBegin.
  virtual void InitParser();
  virtual bool IsSymbol(char16_t ch);
  virtual bool IsAlpha(char16_t ch);
  virtual bool IsNumber(char16_t ch);
  virtual bool IsStringQuote(char16_t ch);
  // Quote search of the advanced-string mode; nothing here uses that mode.
  virtual void ToRightQuoteP(char16_t quote);
  // Advances Pos to the next `quote` or one past the end.
  virtual void ToRightQuote(char16_t quote);
  virtual bool IsIdentQuote(char16_t ch);
  virtual bool IsInlineComment(char16_t ch, Integer pos);
  virtual void ToBegin();
  // GetNextToken, and the lexem text into `lexem` (its buffer is reused).
  virtual Integer GetNext(UnicodeString& lexem);

  // Replaces the text and starts over; options and tables stay.
  void SetText(UnicodeString text);
  // Reads the next lexem; its code is Token() and its text Lexem().
  Integer GetNextToken();
  // Reads until a lexem with `code` (with skipSubQueries only at bracket depth 0) or the
  // end; answers code or 0.
  Integer ToLexem(Integer code, bool skipSubQueries = false);
  // Reads until a lexem of `codes` at bracket depth 0 (answers it), a surplus ")" when
  // isNestedQuery (answers 9) or the end (0).
  Integer ToLexem(std::span<const Integer> codes, bool isNestedQuery = false);
  Integer ToLexem(std::initializer_list<Integer> codes, bool isNestedQuery = false) {
    return ToLexem(std::span<const Integer>(codes.begin(), codes.size()), isNestedQuery);
  }
  // The next read returns the last lexem again (one step only).
  void Back() noexcept { Pos = OldPos; }
  // 0-based offset of the first character after the last lexem read.
  Integer CurrPos() const noexcept { return Pos - 1; }
  // The character at a 1-based position, #0 outside the text.
  char16_t GetChar(Integer index) const noexcept {
    return index >= 1 && index <= TextLength ? FCurrentBlock[static_cast<size_t>(index - 1)] : u'\0';
  }
  UnicodeString CopyText(Integer pos, Integer length) const;
  // A view of a stretch of the text, clipped to the text; valid until SetText.
  UnicodeStringView TextView(Integer pos, Integer length) const noexcept;
  const UnicodeString& Text() const noexcept { return FCurrentBlock; }

  Integer Token() const noexcept { return FToken; }
  // Text of the last lexem; valid until the next read.
  const UnicodeString& Lexem() const noexcept { return FLexem; }
  // Start (1-based, -1 for none) and length of the last lexem in the text.
  Integer LexemPos() const noexcept { return FLexemPos; }
  Integer LexemLength() const noexcept { return FLexemLength; }

  bool OmitBlank() const noexcept { return FOmitBlank; }
  void SetOmitBlank(bool v) noexcept { FOmitBlank = v; }
  bool OmitComment() const noexcept { return FOmitComment; }
  void SetOmitComment(bool v) noexcept { FOmitComment = v; }
  bool OmitKeywords() const noexcept { return FOmitKeywords; }
  void SetOmitKeywords(bool v) noexcept { FOmitKeywords = v; }
  bool Uppered() const noexcept { return FUppered; }
  void SetUppered(bool v) noexcept { FUppered = v; }
  bool QuotedString() const noexcept { return FQuotedString; }
  void SetQuotedString(bool v) noexcept { FQuotedString = v; }
  bool DollarQuoting() const noexcept { return FDollarQuoting; }
  void SetDollarQuoting(bool v) noexcept { FDollarQuoting = v; }
  char16_t DecSeparator() const noexcept { return FDecSeparator; }
  void SetDecSeparator(char16_t v) noexcept { FDecSeparator = v; }
  const UnicodeString& CommentBegin() const noexcept { return FCommentBegin; }
  void SetCommentBegin(UnicodeString v) { FCommentBegin = std::move(v); }
  const UnicodeString& CommentEnd() const noexcept { return FCommentEnd; }
  void SetCommentEnd(UnicodeString v) { FCommentEnd = std::move(v); }
  TLexemList* SymbolLexems() const noexcept { return FSymbolLexems; }
  void SetSymbolLexems(TLexemList* v) noexcept { FSymbolLexems = v; }
  TLexemList* KeywordLexems() const noexcept { return FKeywordLexems; }
  void SetKeywordLexems(TLexemList* v) noexcept { FKeywordLexems = v; }

protected:
  // Reads one lexem; for a positive code it also sets FLexem to the table key.
  virtual Integer InternalGetNext();
  // The position just after the block comment whose body starts at pos (after the begin
  // marker), or one past the end of the text when it is not closed.
  virtual Integer ToCommentEnd(Integer pos);
  bool TextAt(Integer pos, UnicodeStringView s) const noexcept;
  // The item index in `lexems` of the key equal to the stretch, or -1.
  Integer FindLexemIndex(Integer pos, Integer length, TLexemList* lexems);
  // Extends the current lexem range by adjacent characters.
  void AddToLexemArray(Integer pos, Integer length) noexcept {
    if (FLexemPos < 0) FLexemPos = pos;
    FLexemLength += length;
  }
  void ClearLexemArray() noexcept {
    FLexemPos = -1;
    FLexemLength = 0;
  }

  bool FOmitBlank = true;
  bool FOmitComment = false;
  bool FUppered = true;
  bool FQuotedString = false;
  char16_t FDecSeparator = u'.';
  UnicodeString FCommentBegin;
  UnicodeString FCommentEnd;
  Integer OldPos = 1;
  Integer FSavedPos = -1;
  Integer FLexemPos = -1;
  Integer FLexemLength = 0;
  Integer FToken = lkBlank;
  UnicodeString FLexem;
  UnicodeString FCurrentBlock;
  Integer TextLength = 0;
  Integer Pos = 1;
  TLexemList* FSymbolLexems = nullptr;
  TLexemList* FKeywordLexems = nullptr;
  bool FOmitKeywords = false;
  bool FDollarQuoting = false;

private:
  bool IsBlank(char16_t ch) const noexcept {
    return ch == u'\t' || ch == u'\n' || ch == u'\r' || ch == u' ';
  }
  Integer ReadDollarString(Integer start);
  Integer ReadSymbol();
};

// ---- TSQLParser ------------------------------------------------------------------------------

// The tokenizer set up for SQL: SQL symbols and keywords, apostrophe strings, double-quoted
// identifiers, "--" line comments, "/*" "*/" block comments and "." as decimal separator;
// "#" and "$" are identifier characters.
class TSQLParser : public TParser {
  RTL_CLASS(TSQLParser, TParser)
  TSQLParser() : TSQLParser(UnicodeString()) {}
  explicit TSQLParser(UnicodeString text);
  ~TSQLParser() override = default;

  void InitParser() override;
  bool IsAlpha(char16_t ch) override;
  bool IsStringQuote(char16_t ch) override;
  bool IsIdentQuote(char16_t ch) override;
  bool IsInlineComment(char16_t ch, Integer pos) override;

  // FULL, INNER, JOIN, LEFT, OUTER, RIGHT.
  virtual bool IsJoinLexem(Integer code);
  // True unless code is lkString.
  virtual bool IsMacroAllowed(Integer code);
  // ALL, DISTINCT.
  virtual bool IsSelectModifier(Integer code);
  virtual bool IsNumericMacroNameAllowed();
  // The caller passes the name in upper case; true only for "NULL".
  virtual bool IsFunctionOrConst(UnicodeStringView upperedName);
  virtual bool IsQuasiColumn(UnicodeStringView upperedName);

  // True when code is in the clause list in use.
  bool IsClauseLexem(Integer code) const noexcept {
    return FClauses && FClauses->IndexOf(code) >= 0;
  }
  // The order of two clauses in a statement: -2 when either code is not in the clause list,
  // else -1, 0 or 1 as code1 stands before, at or after code2 in that list.
  Integer CompareClauseLexems(Integer code1, Integer code2) const noexcept {
    const Integer i1 = FClauses ? FClauses->IndexOf(code1) : -1;
    const Integer i2 = FClauses ? FClauses->IndexOf(code2) : -1;
    if (i1 < 0 || i2 < 0) return -2;
    return i1 < i2 ? -1 : (i1 > i2 ? 1 : 0);
  }
  TClauseList* Clauses() const noexcept { return FClauses; }
  void SetClauses(TClauseList* v) noexcept { FClauses = v; }

protected:
  TClauseList* FClauses = nullptr;  // not owned
};

// A tokenizer class: creates a tokenizer of some TSQLParser descendant over a text.
using TSQLParserClass = std::unique_ptr<TSQLParser> (*)(UnicodeString text);

template <class T>
std::unique_ptr<TSQLParser> CreateSQLParserOf(UnicodeString text) {
  return std::make_unique<T>(std::move(text));
}

// The class reference of TSQLParser itself.
inline constexpr TSQLParserClass TSQLParserClassRef = &CreateSQLParserOf<TSQLParser>;
