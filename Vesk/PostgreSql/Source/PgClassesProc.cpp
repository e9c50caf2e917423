// Stored-routine calls and batch execution of the PostgreSQL command: the routine's
// signature from pg_proc, its parameters and call text; the rows of a batch run in passes,
// each one multi-row INSERT (values bound) or a sequence of statements (values inlined),
// through the batch command.
#include "PgClasses.h"

#include "KyFunctions.h"
#include "KyProps.h"
#include "PgConverters.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"

#include <algorithm>
#include <utility>

namespace {

// Limits the markers of one statement. GetBatchIters divides it by the markers per row: with 10
// per row, a pass holds at most 6553 rows.
constexpr Integer MaxBindMarkers = 65535;

// The items of a one-dimensional array literal ("{a,"b c",NULL}") or of a blank-separated
// list (oidvector), with quotes and backslash escapes undone. Empty text gives no items.
std::vector<UnicodeString> SplitArrayText(const UnicodeString& text, char16_t separator) {
  std::vector<UnicodeString> items;
  UnicodeStringView body = text;
  // The braces belong to the array form only. A pair of quotes inside them is still seen by the
  // loop, so {"a,b",c} gives two items, "a,b" and "c".
  if (separator == u',' && body.size() >= 2 && body.front() == u'{' && body.back() == u'}')
    body = body.substr(1, body.size() - 2);
  // "{}" becomes empty here and must give no items; without this test the push after the loop
  // would add one empty item.
  if (Trim(body).empty()) return items;
  UnicodeString item;
  bool quoted = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char16_t c = body[i];
    if (quoted) {
      // Inside quotes a backslash makes the next character literal, so an escaped quote does not
      // end the quoted part.
      if (c == u'\\' && i + 1 < body.size()) {
        item += body[++i];
      } else if (c == u'"') {
        quoted = false;
      } else {
        item += c;
      }
    } else if (c == u'"') {
      quoted = true;
    } else if (c == separator) {
      items.push_back(std::move(item));
      // A moved-from string has no guaranteed content, so it is emptied before the next item is
      // collected.
      item.clear();
    } else {
      item += c;
    }
  }
  // The last item has no separator behind it and is stored here.
  items.push_back(std::move(item));
  // Repeated blanks in a blank-separated list would give empty items, which are not values. In the
  // comma form empty items stay: {"",b} describes an unnamed first argument, and dropping it would
  // shift the names against the types.
  if (separator == u' ')
    items.erase(std::remove_if(items.begin(), items.end(), [](const UnicodeString& s) { return s.empty(); }),
                items.end());
  return items;
}

// A function's result counts as an output, so a plain scalar function has exactly one.
bool IsOutputParam(TParamDirection d) { return d == pdOutput || d == pdInputOutput || d == pdResult; }

// The kinds for which GetBatchSQL repeats the bracketed value list. InternalExecuteBatch uses the
// same test to choose the protocol, so the two decisions must stay in step.
bool IsInsertKind(TParsedSQLType t) {
  return t == qtInsert || t == qtInsertReturning || t == qtInsertOnConflictReturning;
}

// The kinds for which GetBatchSQL repeats the whole statement for each row. A kind in neither
// group gets an empty text there.
bool IsStatementKind(TParsedSQLType t) {
  switch (t) {
    case qtUpdate:
    case qtDelete:
    case qtUpdateReturning:
    case qtCallProc:
    case qtSelectProc:
    case qtDeleteReturning:
    case qtInsertOnConflict:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void NotAllowableForBulk() {
  throw Exception(UnicodeString(u"The SQL statement is not allowable for a bulk operation"));
}

}  // namespace

// ---- Stored routines ------------------------------------------------------------------------------

UnicodeString TPgSQLCommand::CreateProcCall(const UnicodeString& name, bool needDescribe, bool) {
  // The name may carry an overload number after a colon: "calc:2" means the second routine named
  // calc, and "calc:0" is read as the first. If the text after the colon is not a number, the name
  // is kept whole.
  UnicodeString routine = name;
  Integer overload = 1;
  if (const std::size_t colon = name.find(u':'); colon != UnicodeString::npos) {
    Integer number = 0;
    if (TryStrToInt(Trim(UnicodeStringView(name).substr(colon + 1)), number)) {
      routine = name.substr(0, colon);
      overload = number == 0 ? 1 : number;
    }
  }
  // Must run before the outputs are counted, because it rebuilds FParams from the catalog. Without
  // it the parameters already in FParams are used as they are.
  if (needDescribe) InitProcParams(routine, overload);

  // Counting stops at two, since all that matters below is whether there is exactly one output.
  Integer outputs = 0;
  for (Integer i = 0; i < FParams.Count() && outputs < 2; ++i)
    if (IsOutputParam(FParams.GetItems(i)->GetParamType())) ++outputs;

  UnicodeString start;
  TParsedSQLType kind = qtSelectProc;
  // The version test comes first and saves the catalog query of IsProcedure on servers that have
  // no procedures.
  if (FConnection && FConnection->VersionIsEqualOrHigher(11, 0) && IsProcedure(routine, overload)) {
    start = u"CALL ";
    kind = qtCallProc;
  } else {
    // A single output is selected as one value. With none, as for a function returning a set, or
    // with several, SELECT * FROM spreads the result into columns.
    start = outputs == 1 ? u"SELECT " : u"SELECT * FROM ";
  }

  // The routine's name as identifiers: each part as the server reads it, quoted where its
  // spelling needs it, so no name can change what the call text does.
  TSQLInfo* sqlInfo = GetSQLInfo();
  TSQLObjectInfo parts;
  sqlInfo->SplitObjectName(Trim(routine), parts);
  UnicodeString callee;
  for (const UnicodeString* part : {&parts.Catalog, &parts.Schema, &parts.Name}) {
    // Missing parts leave no stray dot: an empty catalog with schema s and name f gives s.f.
    if (part->empty()) continue;
    if (!callee.empty()) callee += u'.';
    callee += sqlInfo->QuoteIfNeed(sqlInfo->NormalizeName(*part, false, true));
  }

  // Two texts grow side by side from the same start: the user's with :name and the server's with
  // $1, $2 and so on. They differ in length, so marker positions have to be taken from the server
  // text.
  UnicodeString user = start + callee + u"(";
  UnicodeString server = user;
  // Old positions refer to the previous text and would be wrong for the new one.
  FParamsInfo.Clear();
  Integer number = 0;
  for (Integer i = 0; i < FParams.Count(); ++i) {
    TParamDesc* p = FParams.GetItems(i);
    const TParamDirection d = p->GetParamType();
    // A function is called with its inputs only, as its outputs come back in the result row, so
    // pdOutput and pdResult are passed over. CALL gets a marker for each parameter, outputs
    // included. A parameter of unknown direction counts as an input.
    if (kind != qtCallProc && d != pdUnknown && d != pdInput && d != pdInputOutput) continue;
    if (number > 0) {
      user += u", ";
      server += u", ";
    }
    ++number;
    auto* pg = dynamic_cast<TPgSQLParamDesc*>(p);
    // The parameter holds the whole array. Without the keyword the server would take that array as
    // a single element of the variadic list.
    if (pg && pg->FVariadic) {
      user += u"VARIADIC ";
      server += u"VARIADIC ";
    }
    user += u":" + p->GetName();
    // Positions count from 1 and the end is just past the marker. After "SELECT f(", which has 9
    // characters, $1 starts at 10 and ends at 12. GetBatchSQL relies on this when it subtracts 1.
    const auto startPos = static_cast<Integer>(server.size()) + 1;
    server += u"$" + IntToStr(number);
    AddParamPosition(p->GetName(), startPos, static_cast<Integer>(server.size()) + 1, p);
  }
  user += u")";
  server += u")";
  // The kind is set together with the texts, so IsValidBatchSQL does not have to parse the call
  // again.
  FSQL = server;
  FUserSQL = user;
  FParsedSQLType = kind;
  return user;
}

void TPgSQLCommand::InitProcParams(const UnicodeString& name, Integer overload) {
  CheckConnection();
  TSQLInfo* sqlInfo = GetSQLInfo();
  TSQLObjectInfo parts;
  sqlInfo->SplitObjectName(Trim(name), parts);
  const UnicodeString schema = sqlInfo->NormalizeName(parts.Schema, false, true);
  const UnicodeString routine = sqlInfo->NormalizeName(parts.Name, false, true);

  TProcParamsInfo info;
  // The lookup throws when the routine is not found. It runs before ClearParams so that a failure
  // leaves the existing parameters in place.
  GetProcParamsInfo(schema, routine, overload, info);
  ClearParams();

  // A VARIADIC argument is passed as an ordinary IN argument of its array type.
  const auto isVariadic = [&](std::size_t i) { return i < info.Modes.size() && info.Modes[i] == u"v"; };
  // A routine with only IN arguments has no modes in the catalog, so a missing mode means 'i'. For
  // a function returning a set, the output half of an INOUT argument arrives as a column of the
  // rows, which leaves just the input.
  const auto modeOf = [&](std::size_t i) {
    char16_t mode = i < info.Modes.size() && !info.Modes[i].empty() ? info.Modes[i][0] : u'i';
    if (mode == u'v') mode = u'i';
    if (info.IsReturnSet && mode == u'b') mode = u'i';
    return mode;
  };
  // A result parameter is made only for a function that returns one value and has no output
  // arguments. f(a int) returning int gives "result" and "a"; with f(a int, out b int) the value
  // arrives in "b", and a result parameter would duplicate it.
  bool onlyInputs = true;
  for (std::size_t i = 0; i < info.TypeOIDs.size(); ++i) onlyInputs = onlyInputs && modeOf(i) == u'i';
  if (!info.IsReturnSet && info.RetTypeOID != PgOidVoid && onlyInputs) MakeSPParam(u"result", info.RetTypeOID, u'r');

  for (std::size_t i = 0; i < info.TypeOIDs.size(); ++i) {
    const char16_t mode = modeOf(i);
    // Outputs of a set-returning function, including the columns of RETURNS TABLE, are fields of
    // its rows and not parameters. Skipping them also keeps their 't' mode away from MakeSPParam,
    // which does not accept it.
    if (info.IsReturnSet && mode != u'i') continue;
    UnicodeString paramName = i < info.Names.size() ? info.Names[i] : UnicodeString();
    std::replace(paramName.begin(), paramName.end(), u' ', u'_');
    // An unnamed argument is called by its position from 1, so the second one becomes "2".
    if (paramName.empty()) paramName = IntToStr(static_cast<Int64>(i + 1));
    // Names must stay distinct, because the call text refers to parameters by name. An argument
    // called "result" next to the result parameter becomes "result_1", then "result_2" if that is
    // taken as well.
    if (FParams.FindParam(paramName)) {
      for (Integer n = 1;; ++n) {
        const UnicodeString candidate = paramName + u"_" + IntToStr(n);
        if (!FParams.FindParam(candidate)) {
          paramName = candidate;
          break;
        }
      }
    }
    MakeSPParam(paramName, info.TypeOIDs[i], mode);
    if (isVariadic(i)) {
      // The parameter just made is the last in the list. The mark has to be set now, because
      // CreateProcCall later sees only the parameters and not the catalog modes.
      if (auto* pg = dynamic_cast<TPgSQLParamDesc*>(FParams.GetItems(FParams.Count() - 1))) pg->FVariadic = true;
    }
  }
}

// Adds one parameter at the end of FParams, with its type derived from the type's OID. The mode is
// expected to be already reduced to 'b', 'i', 'o' or 'r', as InitProcParams does.
void TPgSQLCommand::MakeSPParam(const UnicodeString& name, Cardinal typeOID, char16_t mode) {
  TParamDirection direction = pdUnknown;
  switch (mode) {
    case u'b': direction = pdInputOutput; break;
    case u'i': direction = pdInput; break;
    case u'o': direction = pdOutput; break;
    case u'r': direction = pdResult; break;
    default: KY_ASSERT_MSG(false, "Unknown routine argument mode");
  }
  TPgSQLTypes* types = FConnection->GetTypes();
  Cardinal dbLength = 0;
  Integer scale = 0;
  // pg_proc stores argument types without a modifier, so -1, the value for "none", is passed. A
  // declared varchar(20) argument is therefore described without its 20.
  types->DecodeTypeLength(static_cast<Integer>(typeOID), static_cast<Cardinal>(-1), dbLength, scale);
  Word dataType = 0;
  Word subDataType = 0;
  Integer length = 0;
  Cardinal size = 0;
  bool fixed = false;
  TObjectType* objectType = nullptr;
  types->DetectDataType(static_cast<Integer>(typeOID), dataType, subDataType, static_cast<Integer>(dbLength), length,
                        scale, size, fixed, objectType, true, true, FOIDAsInt, FConnection->GetEnableBCD(),
                        FConnection->GetEnableFMTBCD(), false, true, false);
  TParamDesc* p = AddParam();
  p->SetName(name);
  p->SetParamType(direction);
  p->SetDataType(dataType);
  p->SetSubDataType(subDataType);
  p->SetSize(length);
}

void TPgSQLCommand::GetProcParamsInfo(const UnicodeString& schema, const UnicodeString& name, Integer overload,
                                      TProcParamsInfo& info) {
  CheckConnection();
  TPgSQLConnection* connection = FConnection;
  TSQLInfo* sqlInfo = GetSQLInfo();
  // Older servers lack three of the columns. Nulls stand in for them, so the field numbers 0 to 6
  // read below are valid for both forms.
  UnicodeString sql = connection->VersionIsEqualOrHigher(8, 1)
                          ? UnicodeString(u"SELECT p.prorettype, p.proretset, p.proargtypes, p.proallargtypes, "
                                          u"p.proargmodes, p.proargnames, n.nspname ")
                          : UnicodeString(u"SELECT p.prorettype, p.proretset, p.proargtypes, null as proallargtypes, "
                                          u"null as proargmodes, null as proargnames, n.nspname ");
  // Overloads counted in one full order (search-path position, then oid), the same order in
  // which the catalog metadata counts them for IsProcedure.
  UnicodeString lookupSchema = schema;
  if (schema.empty() && connection->GetMultipleSchema()) {
    sql += u"FROM pg_proc p   INNER JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname in (" +
           connection->GetSchemaNamesForSQL(0) + u") AND p.proname = " + sqlInfo->StringLiteral(name) +
           u" ORDER BY CASE n.nspname " + connection->GetSchemaNamesForSQL(1) + u" END, p.oid ";
  } else {
    // With a single schema, an unqualified name is looked up in the connection's cached schema.
    // That name is also the one shown in the error message.
    if (lookupSchema.empty()) lookupSchema = sqlInfo->NormalizeName(connection->GetCachedSchema(), false, true);
    sql += u"FROM pg_proc p   INNER JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = " +
           sqlInfo->StringLiteral(lookupSchema) + u" AND p.proname = " + sqlInfo->StringLiteral(name) +
           u" ORDER BY p.oid ";
  }
  // Overloads count from 1 here and OFFSET from 0: overload 2 skips one routine. Zero and negative
  // numbers select the first.
  sql += u"OFFSET " + IntToStr(std::max<Integer>(overload - 1, 0)) + u" LIMIT 1";

  std::unique_ptr<TKyRecordSet> rs = connection->GetRecordSet();
  // Gives the borrowed record set back on each way out, including exceptions. Errors are swallowed
  // because an exception leaving a destructor, above all during unwinding, would end the program.
  // The record buffer is declared later and is thus freed before the record set goes back.
  struct TGiveBack {
    TPgSQLConnection* C;
    std::unique_ptr<TKyRecordSet>& R;
    ~TGiveBack() {
      try {
        C->ReleaseRecordSet(R);
      } catch (...) {
      }
    }
  } giveBack{connection, rs};
  rs->SetProp(prOIDAsInt, Variant(true));
  rs->SetProp(prUnknownAsString, Variant(true));
  rs->SetSQL(sql);
  rs->Open();

  TRecBufPtr buf = rs->NewRecBuf();
  rs->SetToBegin();
  rs->GetNextRecord(buf.get());
  // The query returns at most one row, so reaching the end at the first fetch means there is no
  // routine of that name or no overload of that number.
  if (rs->GetEOF())
    throw Exception(Format(u"Stored procedure \"%s\".\"%s\" not found", lookupSchema, name));
  TFieldDescs& f = rs->Fields();
  // Null and empty must stay apart: a null array means the catalog stores nothing for it and a
  // fallback applies.
  const auto value = [&](Integer i) -> std::optional<Variant> {
    TFieldDesc* field = f.GetItems(i);
    if (rs->GetNull(field, buf.get())) return std::nullopt;
    Variant v;
    rs->GetFieldAsVariant(field, buf.get(), v);
    return v;
  };
  info = TProcParamsInfo();
  info.RetTypeOID = static_cast<Cardinal>(value(0).value_or(Variant(0)).AsInt64());
  info.IsReturnSet = value(1).value_or(Variant(false)).AsBoolean();
  // proallargtypes is null when all arguments are inputs; then proargtypes is read, which is
  // blank-separated. "{23,25}" from the first and "23 25" from the second both give the types 23
  // and 25. The first is preferred because it also covers outputs and lines up with the modes and
  // names.
  const std::optional<Variant> all = value(3);
  const std::vector<UnicodeString> oids =
      all ? SplitArrayText(all->AsString(), u',') : SplitArrayText(value(2).value_or(Variant()).AsString(), u' ');
  for (const UnicodeString& oid : oids) info.TypeOIDs.push_back(static_cast<Cardinal>(StrToInt64(Trim(oid))));
  if (const std::optional<Variant> modes = value(4)) info.Modes = SplitArrayText(modes->AsString(), u',');
  if (const std::optional<Variant> names = value(5)) {
    info.Names = SplitArrayText(names->AsString(), u',');
  } else {
    // When no argument has a name, the names are p1, p2 and so on. If just some lack one, the
    // catalog array holds empty texts, which InitProcParams replaces by the position.
    for (std::size_t i = 0; i < info.TypeOIDs.size(); ++i)
      info.Names.push_back(u"p" + IntToStr(static_cast<Int64>(i + 1)));
  }
  if (const std::optional<Variant> nsp = value(6)) info.Schema = nsp->AsString();
}

// Asks the catalog metadata about the same routine that GetProcParamsInfo describes. Both count
// overloads in the same order, so a change to one ordering must be made in the other too, or the
// call text could be built for a different overload.
bool TPgSQLCommand::IsProcedure(const UnicodeString& name, Integer overload) {
  CheckConnection();
  TSQLInfo* sqlInfo = GetSQLInfo();
  TSQLObjectInfo parts;
  sqlInfo->SplitObjectName(Trim(name), parts);
  const UnicodeString schema = sqlInfo->NormalizeName(parts.Schema, false, false);
  const UnicodeString routine = sqlInfo->NormalizeName(parts.Name, false, false);

  TStringList restrictions;
  restrictions.Add(u"PROCEDURE_SCHEMA=" + schema);
  // Without a schema the search has to follow the connection's own schemas, as the signature
  // lookup does.
  if (schema.empty()) restrictions.Add(u"SCOPE=LOCAL");
  restrictions.Add(u"PROCEDURE_NAME=" + routine);
  restrictions.Add(u"PROCEDURE_OVERLOAD=" + IntToStr(std::max<Integer>(overload - 1, 0)));
  // The data returned belongs to this local object and is valid until the function ends, so the
  // answer is copied out before that.
  TPgSQLMetaData metaData;
  TData* data = metaData.GetMetaData(FUsedConnection, FUsedConnection->GetInternalTransaction(), u"procedures",
                                     &restrictions);
  TRecBufPtr buf = data->NewRecBuf();
  data->SetToBegin();
  data->GetNextRecord(buf.get());
  // A routine that is not found counts as no procedure, so CreateProcCall then writes a SELECT.
  // Field 3 is PROCEDURE_TYPE in the column order of GetProcedures.
  if (data->GetEOF() || data->Fields().Count() < 4) return false;
  Variant type;
  data->GetFieldAsVariant(data->Fields().GetItems(3), buf.get(), type);
  return type.AsString() == u"PROCEDURE";
}

// ---- Batches ---------------------------------------------------------------------------------------

bool TPgSQLCommand::IsValidBatchSQL() {
  // The kind is determined on first need, as both the base class check and the switch depend on
  // it.
  if (FParsedSQLType == qtUnparsed) ParseSQLType();
  bool valid = TKyCommand::IsValidBatchSQL();
  switch (FParsedSQLType) {
    case qtCallProc:
    case qtSelectProc:
    case qtDeleteReturning:
    case qtInsertOnConflict:
    case qtInsertOnConflictReturning:
      valid = true;
      break;
    default:
      break;
  }
  // Applies to whatever was accepted above. The clause exists from server 9.5 on, so without a
  // connection, when the version is unknown, the statement is refused.
  if (valid && UpperCase(FSQL).find(u"ON CONFLICT") != UnicodeString::npos)
    valid = FConnection && FConnection->VersionIsEqualOrHigher(9, 5);
  return valid;
}

// Chooses how many rows go into one pass. With 3 markers per row the limit is 21845 rows; a
// smaller batch goes in one pass.
Integer TPgSQLCommand::GetBatchIters(Integer iters) {
  const Integer markers = FParamsInfo.Count();
  const Integer max = markers > 0 ? MaxBindMarkers / markers : MaxBindMarkers;
  if (iters < max) return iters;
  if (max > 1 && max < iters) {
    // Equal passes let InternalExecuteBatch reuse the prepared statement, while a shorter last
    // pass needs a new one. For 50000 rows and a limit of 21845, a divisor of 12500 is at least
    // 21845 / 5 = 4369 and gives four equal passes. A smaller divisor than that would cost too
    // many passes, so the limit itself is used.
    const Integer divisor = GetMaxDevider(iters, max);
    return divisor >= 2 && divisor >= max / 5 ? divisor : max;
  }
  return max;
}

void TPgSQLCommand::ExecuteBatch(Integer iters, Integer offset) {
  const TCursorState state = GetCursorState();
  // A command that is already past the prepared state is left alone, and the call does nothing.
  if (state > csPrepared) return;
  TKyCommand::ExecuteBatch(iters, offset);
  // A command of its own (no record set reads its rows) can run the next batch at once.
  if (!FRecordSet && GetCursorState() == csExecuted) SetCursorState(state);
}

UnicodeString TPgSQLCommand::GetBatchSQL(Integer iters, Integer offset) { return GetBatchSQL(false, iters, offset); }

UnicodeString TPgSQLCommand::GetBatchSQL(bool valuesInline, Integer iters, Integer offset) {
  // The binds are rebuilt together with the text: entry n - 1 of the list belongs to marker $n, so
  // text and list must come from the same call.
  FBatchBinds.clear();
  const UnicodeString& s = FSQL;
  const Integer markerCount = FParamsInfo.Count();
  const bool endsWithSemicolon = !TrimRight(s).empty() && TrimRight(s).back() == u';';
  const TPgConverterSettings* settings = FUsedConnection ? &FUsedConnection->GetConverterSettings() : nullptr;
  const bool escapeSign = FUsedConnection && FUsedConnection->VersionIsEqualOrHigher(8, 2);
  const bool multiRow = FUsedConnection && FUsedConnection->VersionIsEqualOrHigher(8, 2);

  // Falls back to the parameter at the marker's own position when none is linked. The result can
  // be null, which the inline form writes as null.
  const auto paramOf = [&](Integer i) -> TParamDesc* {
    TParamDesc* p = FParamsInfo[i]->ParamRef;
    if (!p && i < FParams.Count()) p = FParams.GetItems(i);
    return p;
  };
  // Copies s[from, to) (0-based) with each marker in it written for the row (from 0).
  const auto segment = [&](UnicodeString& out, std::size_t from, std::size_t to, Integer row) {
    std::size_t pos = from;
    for (Integer i = 0; i < markerCount; ++i) {
      const TVeParamInfo* info = FParamsInfo[i];
      const auto start = static_cast<std::size_t>(info->StartPosition - 1);
      // Markers outside the requested part are skipped. Those inside must come in ascending order,
      // since the text between them is copied on from the last marker.
      if (start < from || start >= to) continue;
      out.append(s, pos, start - pos);
      TParamDesc* p = paramOf(i);
      if (!valuesInline) {
        // Numbering runs on across rows: with two markers per row, the second row gets $3 and $4.
        // The row is stored relative to the pass, so the batch command has to be told the offset
        // separately.
        FBatchBinds.push_back({p, row});
        out += u"$" + IntToStr(static_cast<Int64>(FBatchBinds.size()));
      } else {
        // Inline values are read at once, so here the pass's offset is added directly.
        const Integer item = offset + row;
        if (!p || p->GetItemNull(item) || p->GetDataType() == dtCursor) {
          out += u"null";
        } else {
          KY_ASSERT(settings != nullptr);
          out += TPgTextConverter::ValueToText(p->GetItemValue(item), p->GetDataType(), p->GetSubDataType(),
                                               settings->FUseUnicode, settings->FUnicodeServer, true, false,
                                               escapeSign, true, settings->FClientEncoding);
        }
      }
      pos = static_cast<std::size_t>(info->EndPosition - 1);
    }
    out.append(s, pos, to - pos);
  };
  // Writes the whole statement once per row. The semicolon is added only if the text does not end
  // in one already.
  const auto statementPerRow = [&](UnicodeString& out) {
    for (Integer row = 0; row < iters; ++row) {
      segment(out, 0, s.size(), row);
      if (!endsWithSemicolon) out += u';';
    }
  };

  UnicodeString out;
  if (IsInsertKind(FParsedSQLType)) {
    // Without markers there is no list to vary, so the statement is repeated as it stands.
    if (markerCount == 0) {
      statementPerRow(out);
      return out;
    }
    const Integer left = FLeftmostBracket;
    const Integer right = FRightmostBracket;
    // The rows repeat the last bracketed list of the statement: every marker must be in it
    // (INSERT ... SELECT with markers, or several VALUES lists, cannot be repeated so).
    bool usable = left > 0 && right > left;
    for (Integer i = 0; usable && i < markerCount; ++i) {
      const TVeParamInfo* info = FParamsInfo[i];
      // Positions count from 1 and the end lies just past the marker, so a marker directly before
      // ")" ends exactly at the bracket's position. That is why the right side allows equality.
      usable = info->StartPosition > left && info->EndPosition <= right;
    }
    if (!usable) NotAllowableForBulk();
    const auto leftAt = static_cast<std::size_t>(left - 1);
    const auto rightEnd = static_cast<std::size_t>(right);  // just past ")"
    const UnicodeString head = s.substr(0, leftAt);
    out += head;
    for (Integer row = 0; row < iters; ++row) {
      // From 8.2 on, a list with two markers and two rows becomes "... VALUES ($1, $2),($3, $4)".
      // Older servers have no multi-row VALUES, so there the start of the statement is repeated
      // after a semicolon.
      if (row > 0) out += multiRow ? UnicodeString(u",") : u";" + head;
      segment(out, leftAt, rightEnd, row);
    }
    // What follows the list, such as a RETURNING clause, is written once after the last row.
    out.append(s, rightEnd, UnicodeString::npos);
    return out;
  }
  if (IsStatementKind(FParsedSQLType)) statementPerRow(out);
  return out;
}

// Runs the rows in passes on a separate command object: each pass gets its text and binds from
// this command, and the counts are added up here.
void TPgSQLCommand::InternalExecuteBatch(Integer iters, Integer offset) {
  CheckConnection();
  auto* batch = static_cast<TPgSQLCommand*>(FBatchCommand.get());
  KY_ASSERT(batch != nullptr);
  batch->FParsedSQLType = FParsedSQLType;
  // The version limit must match the one for multi-row VALUES in GetBatchSQL. A prepared statement
  // of protocol 3 can hold a single command, so sequences of statements go through the older
  // protocol with their values inline.
  if (IsInsertKind(FParsedSQLType))
    batch->FForcedProtocol = FConnection->VersionIsEqualOrHigher(8, 2) ? pv30 : pv20;
  else
    batch->FForcedProtocol = pv20;

  Integer done = 0;
  FRowsAffected = 0;
  FParamsProcessed = 0;
  Integer rows = GetBatchIters(iters);
  // Read after the protocol has been forced, since that setting is meant to decide the answer.
  const bool prepared = !batch->UseSimpleProtocol();
  const bool ownerPrepared = GetPrepared();
  try {
    while (done < iters) {
      // The last pass may be shorter: 25 rows in passes of 10 run as 10, 10 and 5.
      rows = std::min(rows, iters - done);
      // Inline text contains the values and is therefore rebuilt for each pass. A prepared text
      // can be used again while the statement and the number of rows stay the same, even by a
      // later call; the 5-row pass after two of 10 needs a new one.
      if (!prepared || !batch->GetPrepared() || batch->FUserSQL != FUserSQL || FLastBatchIters != rows) {
        if (batch->GetPrepared()) batch->Unprepare();
        const UnicodeString text = GetBatchSQL(!prepared, rows, offset + done);
        batch->FSQL = text;
        batch->FUserSQL = FUserSQL;
        batch->FParsedSQLType = FParsedSQLType;
        // Copied after GetBatchSQL has run, because that call fills the list for the text just
        // made.
        batch->FBatchBinds = FBatchBinds;
        FLastBatchIters = rows;
      }
      // The text already holds all rows of the pass, so the batch command runs it once. The offset
      // moves on even when the text is reused, and through it the same binds reach the next rows.
      batch->FBatchIters = 1;
      batch->FBatchOffset = offset + done;
      batch->FCommandType = FCommandType;
      if (prepared && !batch->GetPrepared()) batch->Prepare();
      batch->Execute();
      FRowsAffected += batch->FRowsAffected;
      FParamsProcessed += rows;
      // After several passes this is the value from the last one.
      FLastInsertOID = batch->FLastInsertOID;
      done += rows;
    }
    SetCursorState(csExecuted);
  } catch (...) {
    // A batch command prepared just for this call is released on failure too. An error while doing
    // so is dropped, so the caller sees the original exception.
    if (prepared && !ownerPrepared && batch->GetPrepared()) {
      try {
        batch->Unprepare();
      } catch (...) {
      }
    }
    throw;
  }
  // If the owner is prepared, the batch command stays prepared as well, so that the next batch
  // with as many rows can skip this step.
  if (prepared && !ownerPrepared && batch->GetPrepared()) batch->Unprepare();
}
