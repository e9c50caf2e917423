// The PostgreSQL command: marker rewriting, the statement kind, the protocol choice,
// prepare, execute and unprepare, parameter binding, output parameters, rows affected, the
// fetch connection and ref cursors; and the unit's registration of the command and record
// set classes with the connection.
#include "PgClasses.h"

#include "KyProps.h"
#include "PgConverters.h"
#include "PgObjects.h"
#include "PgParser.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"
#include "RtlUnits.h"

#include <algorithm>
#include <utility>

namespace {

void RegisterClasses() {
  SetPgSQLCommandClasses(&CreateCommandOf<TPgSQLCommand>, &CreateRecordSetOf<TPgSQLRecordSet>);
}

// Null pointers replace both factories, so after this unit is finalized the connection side no
// longer holds functions that belong to it.
void UnregisterClasses() { SetPgSQLCommandClasses(nullptr, nullptr); }

// Unlocks the engine LockProtocol answered, on every path.
class TProtocolLock {
public:
  // FEngine may be null: LockProtocol answers null while a spare connection is in use, and
  // UnlockProtocol accepts that null. The engine is remembered rather than asked for again because
  // the used connection can change while the lock is held, as when Unprepare runs inside
  // InternalExecute.
  explicit TProtocolLock(TPgSQLCommand& command) : FEngine(command.LockProtocol()) {}
  // A copy would unlock the same engine a second time.
  TProtocolLock(const TProtocolLock&) = delete;
  TProtocolLock& operator=(const TProtocolLock&) = delete;
  ~TProtocolLock() { TPgSQLCommand::UnlockProtocol(FEngine); }

private:
  TPgSQLProtocol* FEngine;
};

// The scans below decide by neighbouring tokens, so blanks and comments are left out of the
// stream. Otherwise a comment before the first keyword would be the token that decides the
// statement kind.
std::unique_ptr<TSQLParser> NewParser(const UnicodeString& text) {
  std::unique_ptr<TSQLParser> parser = TPgParserClassRef(text);
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  parser->SetQuotedString(true);
  parser->SetDecSeparator(u'.');
  return parser;
}

bool IsOutput(TParamDirection d) { return d == pdOutput || d == pdInputOutput || d == pdResult; }

}  // namespace

RTL_UNIT("PgClassesCommand", 430, RegisterClasses, UnregisterClasses);

// ---- Construction and state -------------------------------------------------------------------

TPgSQLCommand::TPgSQLCommand() {
  FCursor = NewShared<TPgCursor>().Detach();
  // While FCursorRef equals FCursor it is a plain alias and holds no reference of its own. Once
  // SetCursor puts another cursor there it holds a counted reference, which is why each release
  // first tests that the two differ.
  FCursorRef = FCursor;
}

// The order matters: the server statement is dropped while cursor and connection are still there,
// then a foreign cursor is released, then the spare connection goes back, and the command's own
// cursor is freed last.
TPgSQLCommand::~TPgSQLCommand() {
  try {
    if (GetPrepared() && FUsedConnection && FUsedConnection->GetConnected()) Unprepare();
  } catch (...) {
    // A destructor lets nothing out; the server frees the statement with its session.
  }
  if (FCursorRef != FCursor) TSharedObject::Free(std::exchange(FCursorRef, FCursor));
  ReleaseFetchConnection(false);
  TSharedObject::Free(std::exchange(FCursor, nullptr));
  FCursorRef = nullptr;
}

TSQLInfoClass TPgSQLCommand::GetSQLInfoClass() { return &CreateSQLInfoOf<TPgSQLInfo>; }

TSQLParserClass TPgSQLCommand::GetParserClass() { return TPgParserClassRef; }

TParamDescClass TPgSQLCommand::GetParamDescClass() { return &CreateParamDescOf<TPgSQLParamDesc>; }

// FConnection is the connection the application assigned and FUsedConnection the one that runs the
// statement. They start out equal here and part when PrepareFetchConnection takes a spare.
void TPgSQLCommand::SetConnection(TKyConnection* value) {
  if (value == FConnection) return;
  TKyCommand::SetConnection(value);
  auto* pg = dynamic_cast<TPgSQLConnection*>(value);
  KY_ASSERT_MSG(value == nullptr || pg != nullptr, "A PostgreSQL command needs a PostgreSQL connection");
  FConnection = pg;
  FUsedConnection = pg;
}

// The state lives in the cursor, not in the command, so a command that was given another command's
// cursor through SetCursor also sees how far that cursor has got.
TCursorState TPgSQLCommand::GetCursorState() { return FCursorRef->GetState(); }

void TPgSQLCommand::SetCursorState(TCursorState value) { FCursorRef->SetState(value); }

// States above csPrepared count as well, so a bound or executed cursor still answers true.
bool TPgSQLCommand::GetPrepared() { return GetCursorState() >= csPrepared; }

// A foreign cursor makes the kind qtCursor whatever SQL text the command holds. Code that needs
// the kind of the text itself reads FParsedSQLType.
TParsedSQLType TPgSQLCommand::GetParsedSQLTypeOfCursor() const noexcept {
  return FCursorRef == FCursor ? FParsedSQLType : qtCursor;
}

TKyCursor* TPgSQLCommand::GetCursor() { return FCursorRef; }

bool TPgSQLCommand::SetProp(Integer prop, const Variant& value) {
  switch (prop) {
    case prCommandTimeout:
      FCommandTimeout = static_cast<Cardinal>(value.AsInteger());
      return true;
    case prUnpreparedExecute:
      // This property and prForcedProtocol write the same field, so the later one wins. Setting
      // this one to false goes back to pvAuto and also drops a forced pv30.
      FForcedProtocol = value.AsBoolean() ? pv20 : pvAuto;
      return true;
    case prOIDAsInt:
      FOIDAsInt = value.AsBoolean();
      return true;
    case prUseParamTypes:
      FUseParamTypes = value.AsBoolean();
      return true;
    case prForcedProtocol: {
      const Integer v = value.AsInteger();
      // The range is tested on the integer before the cast, so no value outside pv20 to pvAuto
      // gets into the enumeration.
      if (v < pv20 || v > pvAuto) throw ERangeError(u"Invalid protocol version " + IntToStr(v));
      FForcedProtocol = static_cast<TProtocolVersion>(v);
      return true;
    }
    default:
      return TKyCommand::SetProp(prop, value);
  }
}

bool TPgSQLCommand::GetProp(Integer prop, Variant& value) {
  value.Clear();
  switch (prop) {
    case prRowsAffected:
      value = FRowsAffected;
      return true;
    // The kind is taken from the cursor, so this is false while a foreign cursor is set, even if
    // the command's own text has a RETURNING clause.
    case prIsReturning: {
      const TParsedSQLType t = GetParsedSQLTypeOfCursor();
      value = t == qtInsertReturning || t == qtUpdateReturning || t == qtDeleteReturning ||
              t == qtInsertOnConflictReturning;
      return true;
    }
    case prLastInsertId:
      value = FLastInsertOID;
      return true;
    case prCommandTimeout:
      value = static_cast<Integer>(FCommandTimeout);
      return true;
    case prUnpreparedExecute:
      value = FForcedProtocol == pv20;
      return true;
    case prOIDAsInt:
      value = FOIDAsInt;
      return true;
    case prUseParamTypes:
      value = FUseParamTypes;
      return true;
    case prDistinctParams:
      value = FDistinctParams;
      return true;
    case prUseSimpleProtocol:
      value = FUseSimpleProtocol;
      return true;
    default:
      return TKyCommand::GetProp(prop, value);
  }
}

// ---- Parsing ------------------------------------------------------------------------------------

UnicodeString TPgSQLCommand::ParseSQL(const UnicodeString& sql, TParamDescs* params, const UnicodeString&) {
  // The work is done in two passes over the input: the first replaces the markers by $n and
  // records where each one stands in the result, the second looks for brackets, further statements
  // and the CONFLICT and RETURNING words. ParseSQLType has to come before the second pass, which
  // refines the kind it sets.
  FParamsInfo.Clear();
  if (FScanParams && params) params->Clear();
  ParseSQLType(sql);

  const std::vector<TPgParamMarker> markers = FindPgParamMarkers(sql);
  UnicodeString out;
  out.reserve(sql.size() + sql.size() / 2);
  // (input offset just after a marker, output minus input offset from there on)
  std::vector<std::pair<Integer, Integer>> shifts;
  shifts.reserve(markers.size());
  std::size_t copied = 0;
  for (const TPgParamMarker& m : markers) {
    const auto start = static_cast<std::size_t>(m.StartPosition - 1);
    out.append(sql, copied, start - copied);
    // A name already in the list gives its existing index, so a parameter used twice gets the same
    // number both times. With a as the first parameter, both of its markers become $1.
    Integer index = params ? params->IndexByName(m.Name) : -1;
    // AddParam extends FParams, so the new index is valid for params just when that is the same
    // list. For another list an unknown name stays without a parameter and is numbered by the
    // count of positions recorded so far.
    if (index < 0 && FScanParams && params == &FParams) {
      AddParam()->SetName(m.Name);
      index = FParams.Count() - 1;
    }
    TParamDesc* param = index >= 0 ? params->GetItems(index) : nullptr;
    const Integer number = index >= 0 ? index + 1 : FParamsInfo.Count() + 1;
    const auto startOut = static_cast<Integer>(out.size()) + 1;
    out += u'$';
    out += IntToStr(number);
    // Positions are 1-based with an exclusive end. If out holds the two characters a= before the
    // marker, $1 is recorded with start 3 and end 5, and GetFinalSQLWithParamValues cuts the text
    // by these numbers.
    AddParamPosition(m.Name, startOut, static_cast<Integer>(out.size()) + 1, param);
    copied = static_cast<std::size_t>(m.EndPosition - 1);
    // Example: seven characters and then a five-character marker end at input offset 12, while the
    // output with $1 is 9 long, so the shift from there on is -3.
    shifts.emplace_back(static_cast<Integer>(copied), static_cast<Integer>(out.size()) - static_cast<Integer>(copied));
  }
  out.append(sql, copied, UnicodeString::npos);

  // The 1-based output position of an input offset (0-based).
  const auto outPos = [&](Integer inOffset) {
    Integer delta = 0;
    // The shifts are in text order, so the last one at or before the offset applies, and before
    // the first marker nothing moves. With the shift of -3 from offset 12, input offset 15 becomes
    // output position 15 - 3 + 1 = 13.
    for (const auto& [at, d] : shifts) {
      if (at > inOffset) break;
      delta = d;
    }
    return inOffset + delta + 1;
  };

  FLeftmostBracket = 0;
  FRightmostBracket = 0;
  const std::unique_ptr<TSQLParser> parser = NewParser(sql);
  Integer depth = 0;
  bool conflict = false;
  bool afterSemicolon = false;
  FSeveralStatements = false;
  for (Integer code = parser->GetNextToken(); code != lkEnd; code = parser->GetNextToken()) {
    if (code == lxSemicolon) {
      afterSemicolon = true;
      continue;
    }
    // A token must follow the semicolon for this to be set. A text such as select 1; stays a
    // single statement, while select 1; select 2 counts as several.
    if (afterSemicolon) FSeveralStatements = true;
    if (code == lxLeftBracket) {
      // Each outer pair overwrites the one before, so both positions end on the last outer pair
      // ahead of CONFLICT. In insert into t (a) values (1) that is the pair around 1. Nested
      // brackets are passed over by depth, and the conflict flag keeps the bracketed target of ON
      // CONFLICT from replacing the pair.
      if (depth == 0 && !conflict) FLeftmostBracket = outPos(parser->LexemPos() - 1);
      ++depth;
    } else if (code == lxRightBracket) {
      if (depth > 0) --depth;
      if (depth == 0 && !conflict) FRightmostBracket = outPos(parser->LexemPos() - 1);
    } else if (code == lxCONFLICT) {
      conflict = true;
      // An insert moves in steps: CONFLICT makes it qtInsertOnConflict, and a RETURNING further on
      // makes that qtInsertOnConflictReturning.
      if (FParsedSQLType == qtInsert) FParsedSQLType = qtInsertOnConflict;
    } else if (code == lxRETURNING) {
      switch (FParsedSQLType) {
        case qtInsert: FParsedSQLType = qtInsertReturning; break;
        case qtUpdate: FParsedSQLType = qtUpdateReturning; break;
        case qtDelete: FParsedSQLType = qtDeleteReturning; break;
        case qtInsertOnConflict: FParsedSQLType = qtInsertOnConflictReturning; break;
        default: break;
      }
    }
  }
  return out;
}

// The first word decides. EXECUTE and CALL settle the kind at once, WITH and SHOW need a look
// further into the text, and everything else is left to the base class.
TParsedSQLType TPgSQLCommand::ParseSQLType(const UnicodeString& sql) {
  FParsedSQLType = qtUnknown;
  const std::unique_ptr<TSQLParser> parser = NewParser(sql);
  // lexemPos is 1-based.
  const auto rest = [&](Integer lexemPos) {
    TKyCommand::ParseSQLType(sql.substr(static_cast<std::size_t>(lexemPos - 1)));
  };
  const Integer code = parser->GetNextToken();
  switch (code) {
    case lxEXECUTE:
      FParsedSQLType = qtExecuteBlock;
      break;
    case lxCALL:
      FParsedSQLType = qtCallProc;
      break;
    case lxWITH: {
      // The kind comes from the statement behind the WITH list. In with a as (select 1), b as
      // (select 2) insert into t the loop passes both bracketed queries and hands the text from
      // insert on to the base class. If the text ends early, qtSelect stays.
      FParsedSQLType = qtSelect;
      for (;;) {
        if (parser->ToLexem(lxAS) != lxAS) break;
        Integer c = parser->GetNextToken();
        // [NOT] MATERIALIZED may stand before the bracket.
        while (c != lkEnd && c != lxLeftBracket && c != lxComma) c = parser->GetNextToken();
        if (c == lxLeftBracket) {
          // Counting the depth keeps a bracket inside the query, such as that of a function call
          // or subquery, from being taken for its end.
          Integer depth = 1;
          while (depth > 0) {
            c = parser->GetNextToken();
            if (c == lkEnd) break;
            if (c == lxLeftBracket) ++depth;
            if (c == lxRightBracket) --depth;
          }
          if (c == lkEnd) break;
          c = parser->GetNextToken();
        }
        // A comma after the closing bracket announces another named query, so the search for AS
        // starts again.
        if (c == lxComma) continue;
        if (c != lkEnd) rest(parser->LexemPos());
        break;
      }
      break;
    }
    case lxSHOW: {
      FParsedSQLType = qtSelect;
      const Integer next = parser->GetNextToken();
      if (next == lkEnd) break;
      // SHOW followed by one unquoted identifier and nothing else is a query that returns a row
      // and keeps qtSelect. With more text, or another kind of token, the base class decides from
      // the current token on.
      const bool plainIdent = next == lkIdentifier && !parser->Lexem().empty() && parser->Lexem()[0] != u'"';
      if (!plainIdent) {
        rest(parser->LexemPos());
      } else if (parser->GetNextToken() != lkEnd) {
        rest(parser->LexemPos());
      }
      break;
    }
    default:
      TKyCommand::ParseSQLType(sql);
      break;
  }
  return FParsedSQLType;
}

// ---- Protocol choice ------------------------------------------------------------------------------

bool TPgSQLCommand::UseSimpleProtocol() {
  const TProtocolVersion v = FUsedConnection ? FUsedConnection->GetProtocolVersion() : pvAuto;
  // Version 2 on either the connection or the command outranks an explicit preparation and all
  // tests below.
  if (v == pv20 || FForcedProtocol == pv20) return true;
  if (FRecordSet && FRecordSet->GetCursorWithHold() && !FRecordSet->IsFetchAll()) return true;
  // The connection's pv30 decides by itself, while the command's pv30 counts when the connection
  // is set to automatic. A statement the application prepared stays on the server for the same
  // reason.
  if (v == pv30 || (v == pvAuto && FForcedProtocol == pv30) || FExplicitlyPrepared ||
      (FRecordSet && FRecordSet->GetExplicitlyPrepared()))
    return false;
  if (IsCursor()) return false;
  if (FParsedSQLType == qtExecuteBlock) return true;
  // On the simple road values are written into the SQL as text, so one parameter of these types is
  // enough to choose the extended road, where they are bound apart from the text.
  for (Integer i = 0; i < FParams.Count(); ++i) {
    const Word t = FParams.GetItems(i)->GetDataType();
    if (t == dtFloat || t == dtBlob || t == dtMemo || t == dtWideMemo) return false;
  }
  return true;
}

// The result follows the wire protocol: 0 is text and 1 is binary. It depends on
// FUseSimpleProtocol, so Prepare has to settle that field before DescribeParams and DescribeFields
// ask for formats.
SmallInt TPgSQLCommand::GetFormatCode(Word dataType) const {
  if (FUseSimpleProtocol) return 0;
  const TPgSQLConnection* c = FUsedConnection;
  switch (dataType) {
    case 0:
    case dtString:
    case dtGuid:
    case dtPgVoid:
    case dtPgName:
    case dtPgChar:
    case dtPgBit:
    case dtPgVarBit:
    case dtPgGeometry:
      return 0;
    case dtObject:
      return c && c->GetEnableComposites() ? 1 : 0;
    case dtPgInterval:
      // The sense is the reverse of the cases around it: the setting asks for text, and without a
      // connection the answer is binary.
      return c && c->GetTypeSettings().FIntervalAsString ? 0 : 1;
    case dtPgPoint:
    case dtPgLSeg:
    case dtPgBox:
    case dtPgPath:
    case dtPgPolygon:
    case dtPgCircle:
    case dtPgLine:
      return c && c->GetTypeSettings().FEnableGeometrics ? 1 : 0;
    default:
      return 1;
  }
}

// RowsReturn stands last because it throws without a connection. The tests before it answer from
// the command's own fields.
bool TPgSQLCommand::IsCursor() {
  const TParsedSQLType t = GetParsedSQLTypeOfCursor();
  return t == qtSelect || t == qtCursor || t == qtSelectProc || FCommandType == ctCursor || RowsReturn();
}

// This method and OutParamsReturn share out the rows of a prepared statement. With output
// parameters, or with no record set, the rows belong to the parameters and this answers false. A
// record set without output parameters gets them, unless the function is void. DescribeExecute
// makes both answer true for the command's own cursor.
bool TPgSQLCommand::RowsReturn() {
  CheckConnection();
  TPgSQLStatement* stmt = GetStmt();
  TPgSQLProtocol* engine = UsedProtocol();
  if (!GetPrepared() || !stmt || !engine || !engine->RowsReturn(stmt)) return false;
  return (FRecordSet && FRecordSet->GetDescribeExecute()) || !OutParamsReturn();
}

// A foreign cursor gives false here, so its rows are left to be read as a result set.
bool TPgSQLCommand::OutParamsReturn() {
  CheckConnection();
  TPgSQLStatement* stmt = GetStmt();
  TPgSQLProtocol* engine = UsedProtocol();
  if (!GetPrepared() || !NativeCursor() || !stmt || !engine || !engine->RowsReturn(stmt)) return false;
  if (FOutParamsCount > 0 || engine->IsVoidFunc(stmt)) return true;
  return !FRecordSet || FRecordSet->GetDescribeExecute();
}

TPgSQLProtocol* TPgSQLCommand::UsedProtocol() const { return FUsedConnection ? FUsedConnection->GetProtocol() : nullptr; }

void TPgSQLCommand::CheckConnection() const {
  if (!FUsedConnection) throw Exception(UnicodeString(u"Connection is not defined"));
}

TPgSQLProtocol* TPgSQLCommand::LockProtocol() {
  // A spare connection is held by this command alone, so just the shared main connection needs the
  // lock. The lock has to allow nesting: InternalExecute holds it while InternalPrepare or
  // InternalUnprepare takes it again.
  if (FUsedConnection != FConnection || !FConnection) return nullptr;
  TPgSQLProtocol* engine = FConnection->GetProtocol();
  if (!engine) return nullptr;
  engine->Lock();
  return engine;
}

void TPgSQLCommand::UnlockProtocol(TPgSQLProtocol* engine) noexcept {
  if (engine) engine->Unlock();
}

// ---- Parameters ---------------------------------------------------------------------------------

void TPgSQLCommand::SplitParams() {
  FBindParamsCount = 0;
  FOutParamsCount = 0;
  // The order of FBindParamRefs is the order of binding: CallbackBindParamValue uses the server's
  // parameter index directly as an index into it.
  FBindParamRefs.clear();
  if (FBatchOwner) {
    // A batch command binds its owner's parameters, one marker per parameter and row.
    for (const TBatchBind& bind : FBatchBinds) FBindParamRefs.push_back(bind.Param);
    FBindParamsCount = static_cast<Integer>(FBindParamRefs.size());
    return;
  }
  // CALL takes an argument for an output parameter too, so there it is bound as well. With an
  // input a and an output b, a CALL binds both, while another statement binds a alone. Either way
  // FOutParamsCount is 1.
  const bool call = FParsedSQLType == qtCallProc;
  for (Integer i = 0; i < FParams.Count(); ++i) {
    TParamDesc* p = FParams.GetItems(i);
    const TParamDirection d = p->GetParamType();
    bool bound = false;
    switch (d) {
      case pdUnknown:
      case pdInput: bound = true; break;
      case pdInputOutput:
        bound = true;
        ++FOutParamsCount;
        break;
      case pdOutput:
      case pdResult:
        ++FOutParamsCount;
        bound = call;
        break;
    }
    if (bound) ++FBindParamsCount;
    // This condition has to select the same parameters as bound above. DescribeParams compares
    // FBindParamsCount with the server's count, and binding then walks the references.
    if (call || d == pdUnknown || d == pdInput || d == pdInputOutput) FBindParamRefs.push_back(p);
  }
}

void TPgSQLCommand::ResetParams() {
  FBindParamsCount = 0;
  FOutParamsCount = 0;
  FBindParamRefs.clear();
}

UnicodeString TPgSQLCommand::GetFinalSQL() const {
  // For a foreign cursor the text to run is the cursor's name, or an empty string if the cursor is
  // not a TPgRefCursor.
  if (NativeCursor()) return FSQL;
  // The engine's cursor road quotes the name itself.
  auto* ref = dynamic_cast<TPgRefCursor*>(FCursorRef);
  return ref ? ref->GetCursorName() : UnicodeString();
}

// Used on the simple road, where nothing is bound: each $n is replaced by its value as text. The
// recorded positions refer to the text ParseSQL returned, so FSQL and FParamsInfo must come from
// the same parse.
UnicodeString TPgSQLCommand::GetFinalSQLWithParamValues() {
  const UnicodeString sql = GetFinalSQL();
  if (!NativeCursor() || FParamsInfo.Count() == 0) return sql;
  const TPgConverterSettings& s = FUsedConnection->GetConverterSettings();
  const bool escapeSign = FUsedConnection->VersionIsEqualOrHigher(8, 2);
  UnicodeString out;
  out.reserve(sql.size() + 16 * static_cast<std::size_t>(FParamsInfo.Count()));
  std::size_t copied = 0;
  for (Integer i = 0; i < FParamsInfo.Count(); ++i) {
    const TVeParamInfo* info = FParamsInfo[i];
    TParamDesc* p = info->ParamRef;
    // A marker recorded without a parameter takes the one at the same place in the list. If there
    // is none either, null is written.
    if (!p && i < FParams.Count()) p = FParams.GetItems(i);
    const auto start = static_cast<std::size_t>(info->StartPosition - 1);
    out.append(sql, copied, start - copied);
    if (!p || p->GetNull() || p->GetDataType() == dtCursor) {
      out += u"null";
    } else {
      out += TPgTextConverter::ValueToText(p->GetValue(), p->GetDataType(), p->GetSubDataType(), s.FUseUnicode,
                                           s.FUnicodeServer, true, false, escapeSign, true, s.FClientEncoding);
    }
    copied = static_cast<std::size_t>(info->EndPosition - 1);
  }
  out.append(sql, copied, UnicodeString::npos);
  return out;
}

void TPgSQLCommand::CallbackBindParamValue(TPgSQLNet& net, Integer index, TPgSQLItemDesc& itemDesc) {
  KY_ASSERT_MSG(index >= 0 && static_cast<std::size_t>(index) < FBindParamRefs.size(), "No parameter to bind");
  TParamDesc* p = FBindParamRefs[static_cast<std::size_t>(index)];
  const TPgConverterSettings& s = FUsedConnection->GetConverterSettings();
  // In a batch the marker stands for one row of the owner's parameter.
  const Integer row = FBatchOwner && static_cast<std::size_t>(index) < FBatchBinds.size()
                          ? FBatchOffset + FBatchBinds[static_cast<std::size_t>(index)].Row
                          : -1;
  // Row -1 means a plain parameter with one value. In a batch with FBatchOffset 100 and Row 2,
  // item 102 of the owner's array is sent. Null leaves here, before the type is looked up, because
  // it needs no description.
  if (row >= 0 ? p->GetItemNull(row) : p->GetNull()) {
    TPgBinaryConverter::WriteValue(Variant(), net, 0, 0, s, false);
    return;
  }
  // The description is worked out at the first value that is not null and kept in the descriptor,
  // so later values for the same descriptor skip the type lookup.
  if (!itemDesc.Described) {
    Cardinal length = 0;
    Integer scale = 0;
    TPgSQLTypes* types = FUsedConnection->GetTypes();
    types->DecodeTypeLength(static_cast<Integer>(itemDesc.TypeOid), static_cast<Cardinal>(itemDesc.TypeModifier),
                            length, scale);
    Cardinal size = 0;
    bool fixed = false;
    Integer len = 0;
    types->DetectDataType(static_cast<Integer>(itemDesc.TypeOid), itemDesc.DataType, itemDesc.SubDataType,
                          static_cast<Integer>(length), len, scale, size, fixed, itemDesc.ObjectType, true, true, true,
                          false, false, false, true, false);
    itemDesc.Length = len;
    itemDesc.Scale = scale;
    itemDesc.Size = static_cast<Integer>(size);
    itemDesc.Fixed = fixed;
    itemDesc.Described = true;
  }
  TPgBinaryConverter::WriteValue(row >= 0 ? p->GetItemValue(row) : p->GetValue(), net, itemDesc.DataType,
                                 itemDesc.SubDataType, s, itemDesc.FormatCode == 1);
}

// ---- Prepare and unprepare ------------------------------------------------------------------------

void TPgSQLCommand::RaiseServerError(const EPgError& e) {
  // The connection that ran the statement is preferred. After Prepare has released a spare,
  // FUsedConnection is the main connection again and the error goes there.
  TPgSQLConnection* c = FUsedConnection ? FUsedConnection : FConnection;
  if (!c) throw EPgError(e);
  c->ProcessInternalException(e, FComponent);
}

void TPgSQLCommand::Prepare() {
  const TCursorState state = GetCursorState();
  if (state > csPrepared) return;
  // A statement that is on the server is kept. One marked prepared on the simple road has nothing
  // there, so it passes this test and is set up anew.
  if (state != csInactive && GetStmt() && GetStmt()->Prepared()) return;
  if (NativeCursor() && Trim(FSQL).empty()) throw Exception(UnicodeString(u"No SQL statement provided"));
  // The parameters are split first because InternalPrepare sends their types and checks their
  // number against the server's answer.
  SplitParams();
  FCursorRef->FreeStatement();
  FCursorRef->CreateStatement();
  try {
    FUseSimpleProtocol = UseSimpleProtocol();
    if (FUseSimpleProtocol) {
      // Nothing is sent on the simple road. The cursor counts as prepared while the statement's
      // own Prepared flag stays false, and InternalExecute tells the two roads apart by that flag.
      SetCursorState(csPrepared);
      return;
    }
    // A prepared statement exists in one session, so the spare has to be chosen before the
    // statement is sent.
    PrepareFetchConnection();
    try {
      CheckConnection();
      if (NativeCursor() || FUsedConnection->GetInTransaction()) {
        InternalPrepare();
      } else {
        throw Exception(UnicodeString(u"Active transaction is required for operations with REFCURSOR"));
      }
    } catch (const EPgError& e) {
      // The spare is rolled back and returned before the error is raised, so handlers already find
      // the command on its main connection.
      ReleaseFetchConnection(true);
      RaiseServerError(e);
    } catch (...) {
      ReleaseFetchConnection(true);
      throw;
    }
  } catch (...) {
    FCursorRef->FreeStatement();
    throw;
  }
}

void TPgSQLCommand::InternalPrepare() {
  const TProtocolLock lock(*this);
  std::vector<Cardinal> types;
  if (FUseParamTypes && NativeCursor()) {
    types.reserve(FBindParamRefs.size());
    for (TParamDesc* p : FBindParamRefs)
      types.push_back(FUsedConnection->GetTypes()->DataTypeToOID(p->GetDataType(), p->GetSubDataType()));
  }
  try {
    PerformPrepare(GetFinalSQL(), GetParsedSQLTypeOfCursor(), types);
    DescribeParams();
    DescribeFields();
  } catch (...) {
    // The describe steps can fail after the server has accepted the statement, so it is removed
    // there again. If PrepareStmt itself failed, the statement is not marked and PerformUnprepare
    // returns at once.
    if (UsedProtocol() && !FUseSimpleProtocol) PerformUnprepare();
    throw;
  }
  SetCursorState(csPrepared);
}

void TPgSQLCommand::PerformPrepare(const UnicodeString& sql, TParsedSQLType parsedSQLType,
                                   const std::vector<Cardinal>& paramTypes) {
  TPgSQLStatement* stmt = GetStmt();
  // The flag is true just after the server has accepted the statement. An exception from
  // PrepareStmt therefore leaves it false.
  stmt->SetPrepared(false);
  if (FUseSimpleProtocol) return;
  UsedProtocol()->PrepareStmt(stmt, sql, parsedSQLType, paramTypes);
  stmt->SetPrepared(true);
}

void TPgSQLCommand::PerformUnprepare() {
  TPgSQLStatement* stmt = GetStmt();
  if (!stmt || !stmt->Prepared()) return;
  // The flag is cleared before the call, so an exception from the engine does not make a later
  // clean-up ask for the same removal again.
  stmt->SetPrepared(false);
  if (TPgSQLProtocol* engine = UsedProtocol(); engine && !FUseSimpleProtocol) engine->UnPrepareStmt(stmt);
}

void TPgSQLCommand::DescribeParams() {
  if (!NativeCursor()) return;
  TPgSQLStatement* stmt = GetStmt();
  TPgSQLItemDescs& descs = UsedProtocol()->DescribeParams(stmt);
  // The number of parameters the server found in the text must match what SplitParams will bind. A
  // text with one marker and two input parameters is refused here, before any value is sent.
  if (stmt->FParamsCount != FBindParamsCount) throw Exception(UnicodeString(u"Invalid parameters specified"));
  TPgSQLTypes* types = FUsedConnection->GetTypes();
  for (std::size_t i = 0; i < descs.size() && static_cast<Integer>(i) < stmt->FParamsCount; ++i) {
    descs[i].FormatCode = GetFormatCode(types->GetInternalType(static_cast<Integer>(descs[i].TypeOid)));
    if (i < FBindParamRefs.size()) {
      if (auto* p = dynamic_cast<TPgSQLParamDesc*>(FBindParamRefs[i])) p->FTypeOID = descs[i].TypeOid;
    }
  }
}

void TPgSQLCommand::DescribeFields() {
  TPgSQLStatement* stmt = GetStmt();
  TPgSQLItemDescs& descs = UsedProtocol()->DescribeFields(stmt);
  TPgSQLTypes* types = FUsedConnection->GetTypes();
  for (std::size_t i = 0; i < descs.size() && static_cast<Integer>(i) < stmt->FFieldsCount; ++i)
    descs[i].FormatCode = GetFormatCode(types->GetInternalType(static_cast<Integer>(descs[i].TypeOid)));
}

void TPgSQLCommand::Unprepare() {
  // A foreign cursor that was already prepared when SetCursor took it belongs to whoever prepared
  // it, so its statement is left alone.
  if (!NativeCursor() && !FNativePreparation) return;
  ResetParams();
  if (GetPrepared() || GetStmt()) InternalUnprepare();
  FExplicitlyPrepared = false;
  // The spare goes back after InternalUnprepare, because the server statement has to be dropped in
  // the session that holds it.
  ReleaseFetchConnection(false);
  TKyCommand::Unprepare();
}

void TPgSQLCommand::InternalUnprepare() {
  const TProtocolLock lock(*this);
  // The portal is closed before its statement, and the statement object is freed last because both
  // earlier steps still need it.
  PerformClosePortal();
  if (!FUseSimpleProtocol) PerformUnprepare();
  FCursorRef->FreeStatement();
}

void TPgSQLCommand::PerformClosePortal() {
  if (GetCursorState() < csBound) return;
  TPgSQLProtocol* engine = UsedProtocol();
  if (engine && GetStmt()) engine->CloseStmt(GetStmt());
  // Going back to csPrepared lets Execute run the same statement again. In a higher state Execute
  // returns without doing anything.
  SetCursorState(csPrepared);
}

void TPgSQLCommand::Close() { PerformClosePortal(); }

// ---- Execute ------------------------------------------------------------------------------------

void TPgSQLCommand::Execute() {
  if (GetCursorState() > csPrepared) return;
  // With a record set the callback is left empty, so this method reports neither success nor
  // failure to FAfterExecute.
  const TBoolProc afterExecute = FRecordSet ? TBoolProc() : FAfterExecute;
  try {
    PrepareFetchConnection();
    const TParsedSQLType kind = GetParsedSQLTypeOfCursor();
    if (FConnection && (kind == qtCallProc || kind == qtSelectProc || !IsCursor()) &&
        !FConnection->GetInTransaction() && !FConnection->GetAutoCommit()) {
      // The application ends it: the command never commits.
      FConnection->GetInternalTransaction()->StartTransaction();
    }
    InternalExecute();
  } catch (...) {
    ReleaseFetchConnection(true);
    if (afterExecute) afterExecute(false);
    throw;
  }
  if (afterExecute) afterExecute(true);
}

void TPgSQLCommand::InternalExecute() {
  CheckConnection();
  const TProtocolLock lock(*this);
  const bool needPrepare = !GetPrepared();
  // A command found prepared here, with no record set, was prepared by its user. UseSimpleProtocol
  // reads this flag and keeps such a statement on the extended road.
  FExplicitlyPrepared = !FRecordSet && GetPrepared();
  if (needPrepare) {
    Prepare();
  } else {
    TPgSQLStatement* stmt = GetStmt();
    const bool onServer = stmt && stmt->Prepared();
    const bool simple = UseSimpleProtocol();
    // Equal values mean the preparation no longer fits the road: the statement is on the server
    // but the simple road is wanted, or it is not there but the extended road is. For example, a
    // command prepared as simple that now gives false for simple has false on both sides and is
    // prepared anew.
    if (onServer == simple) {
      // Unprepare clears the flag, and Prepare reads it when it chooses the road, so it is carried
      // across.
      const bool kept = FExplicitlyPrepared;
      Unprepare();
      FExplicitlyPrepared = kept;
      Prepare();
    }
  }
  const TCursorState oldState = GetCursorState();
  try {
    TPgSQLProtocol* engine = UsedProtocol();
    TPgSQLStatement* stmt = GetStmt();
    // Large objects are written before the statement runs, because their OIDs are among the values
    // it sends.
    WriteLargeObjectParams();
    if (FCommandTimeout > 0) engine->SetTimeout(static_cast<Integer>(FCommandTimeout));
    engine->SetRowsAffected(stmt, 0);
    if (FUseSimpleProtocol) {
      // A cursor holds one query: a text of several statements runs as it stands, and its
      // results are read one after the other.
      TParsedSQLType kind = GetParsedSQLTypeOfCursor();
      if (kind == qtSelect && FSeveralStatements && NativeCursor()) kind = qtUnknown;
      engine->ExecuteStmt(stmt, GetFinalSQLWithParamValues(), kind);
    } else {
      PerformBindExecute();
    }
    // The state is set before the output parameters are read: the reader works on this same cursor
    // and has to find it already executed.
    SetCursorState(csExecuted);
    // Rows taken as output parameters: only when there are parameters to take them.
    if (FOutParamsCount > 0 && OutParamsReturn() && FCommandType != ctCursor) ReadOutParams();
    // Without a record set nobody fetches further rows, so the portal is closed, after
    // ReadOutParams has taken what it needs.
    if (!FRecordSet && FCommandType != ctCursor) PerformClosePortal();
    FLastInsertOID = engine->LastInsertOID(stmt);
    FUsedConnection->SetProp(prLastInsertId, Variant(FLastInsertOID));
    UpdateRowsAffected();
  } catch (const EPgError& e) {
    // On the simple road the preparation is dropped. On the extended road the cursor returns to
    // its earlier state and the server statement stays for another attempt. Both happen before the
    // error is raised.
    if (FUseSimpleProtocol) {
      if (GetPrepared()) Unprepare();
    } else {
      SetCursorState(oldState);
    }
    FRowsAffected = 0;
    RaiseServerError(e);
  } catch (...) {
    if (FUseSimpleProtocol) {
      if (GetPrepared()) Unprepare();
    } else {
      SetCursorState(oldState);
    }
    FRowsAffected = 0;
    throw;
  }
  // A statement prepared just for this run is dropped again. With a record set it stays, since
  // rows may still be fetched from it.
  if (needPrepare && !FRecordSet) Unprepare();
}

void TPgSQLCommand::WriteLargeObjectParams() {
  TPgSQLStatement* stmt = GetStmt();
  if (!stmt) return;
  for (std::size_t i = 0; i < FBindParamRefs.size(); ++i) {
    TParamDesc* p = FBindParamRefs[i];
    // Array parameters are skipped: the steps below replace or store a single object.
    if (!p || p->HasItemArray()) continue;
    if (p->GetDataType() == dtBlob) {
      // Bytes for an oid column: they go into a new large object, whose OID is sent.
      // Only the extended road knows the type the server gave the parameter.
      if (FUseSimpleProtocol || FOIDAsInt || p->GetNull() || i >= stmt->FParams.size() ||
          stmt->FParams[i].TypeOid != PgOidOid)
        continue;
      p->CheckObject();
      auto* blob = dynamic_cast<TBlob*>(p->GetObject());
      if (!blob) continue;
      // The object is created on the connection that runs the statement, so its OID is visible
      // there even before a commit.
      TSharedRef<TPgSQLLargeObject> lo = NewShared<TPgSQLLargeObject>(FUsedConnection);
      lo->Assign(blob);
      lo->WriteBlob();
      p->SetItemObject(0, lo.Get());
    } else if (p->GetDataType() == dtPgLargeObject) {
      // A large object made by the application and never stored: it is stored now, on the
      // connection that runs the statement.
      auto* lo = dynamic_cast<TPgSQLLargeObject*>(p->GetObject());
      if (!lo || lo->IsCreated() || !lo->GetCached()) continue;
      lo->SetConnection(FUsedConnection);
      if (lo->GetSize() > 0) lo->WriteBlob();
    }
  }
}

void TPgSQLCommand::PerformBindExecute() {
  UsedProtocol()->BindExecutePreparedStmt(
      GetStmt(), [this](TPgSQLNet& net, Integer index, TPgSQLItemDesc& desc) { CallbackBindParamValue(net, index, desc); },
      IsCursor());
}

void TPgSQLCommand::UpdateRowsAffected() {
  TPgSQLProtocol* engine = UsedProtocol();
  TPgSQLStatement* stmt = GetStmt();
  FRowsAffected = engine && stmt ? engine->GetRowsAffected(stmt) : 0;
  // The server also reports a count for SELECT, which is the number of rows returned and not of
  // rows changed.
  if (FParsedSQLType == qtSelect) FRowsAffected = 0;
}

// The rows are read through a temporary record set whose command shares this command's cursor.
// Columns go to the output parameters by position, and each row fills one array item. If no row
// comes, the parameters keep the values they had.
void TPgSQLCommand::ReadOutParams() {
  std::unique_ptr<TKyRecordSet> base = FUsedConnection->CreateRecordSet();
  auto* rs = dynamic_cast<TPgSQLRecordSet*>(base.get());
  KY_ASSERT(rs != nullptr);
  rs->SetTrimFixedChar(FTrimFixedChar);
  rs->SetProp(prFlatBuffers, Variant(false));
  rs->SetProp(prOIDAsInt, Variant(true));
  // The cursor column arrives as its name, which TPgRefCursor::Assign takes further down.
  rs->SetProp(prCursorAsString, Variant(true));
  rs->SetProp(prExtendedFieldsInfo, Variant(false));
  TPgSQLCommand* reader = rs->GetPgCommand();
  reader->SetConnection(FUsedConnection);
  reader->FParsedSQLType = FParsedSQLType;
  reader->FForcedProtocol = FForcedProtocol;
  reader->FUseSimpleProtocol = FUseSimpleProtocol;
  // The cursor is already executed, so SetCursor marks it as prepared elsewhere and the reader's
  // Unprepare leaves the statement to this command.
  reader->SetCursor(FCursor);
  // This type also keeps the reader from reading output parameters itself, which would lead back
  // into this method.
  reader->FCommandType = ctCursor;
  struct TCloser {
    TKyRecordSet* R;
    ~TCloser() {
      try {
        R->Close();
      } catch (...) {
      }
    }
  } closer{rs};
  rs->Open();

  std::vector<TParamDesc*> outs;
  for (Integer i = 0; i < FParams.Count(); ++i)
    if (IsOutput(FParams.GetItems(i)->GetParamType())) outs.push_back(FParams.GetItems(i));
  if (outs.empty()) return;
  TRecBufPtr rec = rs->NewRecBuf();
  Integer row = 0;
  rs->SetToBegin();
  for (;;) {
    rs->GetNextRecord(rec.get());
    if (rs->GetEOF()) break;
    std::size_t k = 0;
    for (Integer f = 0; f < rs->Fields().Count() && k < outs.size(); ++f) {
      TFieldDesc* field = rs->Fields().GetItems(f);
      // Child fields of a composite column take no parameter. With the fields f1, a child of f1,
      // and f2, the first two output parameters get f1 and f2.
      if (field->FParentField) continue;
      TParamDesc* p = outs[k++];
      if (!CheckTypeCorrespondence(p->GetDataType(), field->FDataType))
        throw Exception(Format(u"DataType of %s output parameter does not correspond to the type returned by query",
                               p->GetName()));
      if (rs->GetNull(field, rec.get())) {
        p->SetItemNull(row, true);
        continue;
      }
      p->SetNull(false);
      Variant v;
      rs->GetFieldAsVariant(field, rec.get(), v);
      if (field->FIsBlob) {
        TBlob* blob = rs->GetBlob(field, rec.get());
        const Cardinal n = blob ? blob->GetSize() : 0;
        TBytes bytes(n);
        if (n) blob->Read(0, n, bytes.data());
        switch (p->GetDataType()) {
          case dtString:
          case dtWideString:
          case dtMemo:
          case dtWideMemo:
            p->SetItemValue(row, v);
            break;
          case dtBytes:
          case dtVarBytes:
          case dtBlob:
            p->SetItemValue(row, Variant(bytes));
            break;
          default:
            throw Exception(UnicodeString(u"Invalid parameter data type"));
        }
      } else if (p->GetDataType() == dtCursor) {
        // An existing ref cursor object is filled again, so references the application holds to it
        // stay valid. A new one is made if there is none.
        auto* cursor = dynamic_cast<TPgRefCursor*>(p->GetObject());
        if (!cursor) {
          TSharedRef<TPgRefCursor> made = NewShared<TPgRefCursor>();
          p->SetItemObject(row, made.Get());
          cursor = made.Get();
        }
        cursor->Assign(FUsedConnection, v.AsString());
      } else {
        p->SetItemValue(row, v);
      }
    }
    ++row;
    // The array size of the first output parameter limits the rows: a size of 0 or 1 reads one
    // row, a size of 5 reads up to five.
    if (row >= std::max<Integer>(1, outs.front()->GetArraySize())) break;
  }
}

// ---- Fetch connection ------------------------------------------------------------------------------

bool TPgSQLCommand::NeedFetchConnection() {
  // Rows fetched in portions need a portal that stays open, and a portal lasts as long as its
  // transaction. A spare is therefore wanted for a SELECT that is not fetched whole, is not WITH
  // HOLD and has no transaction on the main connection.
  return FParsedSQLType == qtSelect && FRecordSet && FConnection && !FRecordSet->IsFetchAll() &&
         !FRecordSet->GetCursorWithHold() && !FConnection->GetInTransaction();
}

void TPgSQLCommand::PrepareFetchConnection() {
  // A spare already held is kept, so Execute may call this again after Prepare did.
  if (!FConnection || FFetchConnection || !FConnection->GetMultipleConnections() || !NeedFetchConnection()) return;
  std::unique_ptr<TPgSQLConnection> spare = FConnection->QuerySwapConnection();
  try {
    spare->GetInternalTransaction()->StartTransaction();
  } catch (...) {
    FConnection->ReturnSwapConnection(spare);
    throw;
  }
  // The members change after the transaction has started. If the start fails, the spare goes back
  // and the command still points to its main connection.
  FFetchConnection = std::move(spare);
  FUsedConnection = FFetchConnection.get();
}

void TPgSQLCommand::ReleaseFetchConnection(bool rollback) noexcept {
  if (!FFetchConnection) return;
  try {
    TKyTransaction* t = FFetchConnection->GetInternalTransaction();
    if (t->GetInTransaction()) {
      if (rollback)
        t->Rollback();
      else
        t->Commit();
    }
  } catch (...) {
    // The spare's session decides: a failed end leaves nothing of this statement's.
  }
  // The command returns to its main connection before the spare is handed back, so it does not go
  // on using a connection that others may take.
  FUsedConnection = FConnection;
  if (FConnection) {
    FConnection->ReturnSwapConnection(FFetchConnection);
  } else {
    FFetchConnection.reset();
  }
}

bool TPgSQLCommand::NeedReader() {
  // The reader is the other way to fetch in portions, considered when no spare is held.
  if (FFetchConnection || !FConnection) return false;
  TPgSQLProtocol* engine = FConnection->GetProtocol();
  return engine && engine->IsReaderSupported() && NeedFetchConnection();
}

// ---- Ref cursors ------------------------------------------------------------------------------------

void TPgSQLCommand::SetCursor(TKyCursor* value) {
  auto* cursor = static_cast<TPgCursor*>(value);
  KY_ASSERT(value == nullptr || dynamic_cast<TPgCursor*>(value) != nullptr);
  if (cursor == FCursorRef) return;
  // The reference to an earlier foreign cursor is given up first, and the exchange leaves
  // FCursorRef on the command's own cursor meanwhile.
  if (FCursorRef != FCursor) TSharedObject::Free(std::exchange(FCursorRef, FCursor));
  if (cursor && cursor != FCursor) {
    cursor->AddRef();
    FCursorRef = cursor;
    // The state at this moment decides who owns the preparation. A cursor not yet prepared will be
    // prepared, and later unprepared, by this command; one already prepared is just used.
    FNativePreparation = cursor->GetState() < csPrepared;
    FExplicitlyPrepared = !FNativePreparation;
  } else {
    FCursorRef = FCursor;
  }
}

// Answers the first output parameter of cursor type and leaves the second in FNextCursorRef, which
// is null if there is no second. The search stops there.
TPgCursor* TPgSQLCommand::GetFirstCursor() {
  TPgCursor* first = nullptr;
  FNextCursorRef = nullptr;
  for (Integer i = 0; i < FParams.Count(); ++i) {
    auto* p = dynamic_cast<TPgSQLParamDesc*>(FParams.GetItems(i));
    if (!p || !IsOutput(p->GetParamType()) || p->GetDataType() != dtCursor) continue;
    if (!first) {
      first = p->GetAsCursor();
    } else {
      FNextCursorRef = p->GetAsCursor();
      break;
    }
  }
  return first;
}
