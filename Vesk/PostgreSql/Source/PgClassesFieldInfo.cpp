// Extended field information of the PostgreSQL record set: one catalog query over the tables
// of the statement's FROM list tells, per result column, its table and real name, default
// expression, whether it is a key, auto-incrementing, generated or required.
#include "PgClasses.h"

#include "KyProps.h"
#include "RtlSysUtils.h"

#include <algorithm>
#include <utility>

namespace {

// Both fields hold finished SQL text that TableCondition pastes in unchanged, so any quoting has
// to be done before they are filled. current_schema() stays outside quotes because the server must
// evaluate it.
struct TTableNames {
  UnicodeString Name;    // as a literal
  UnicodeString Schema;  // as a literal, or current_schema()
};

// The parts of the name become string literals, not quoted identifiers, because the query compares
// them as values with relname and nspname.
TTableNames LiteralNames(TSQLInfo& sqlInfo, const TKyTableInfo& table) {
  TSQLObjectInfo info;
  sqlInfo.SplitObjectName(table.TableName(), info);
  TTableNames names;
  names.Name = sqlInfo.StringLiteral(sqlInfo.NormalizeName(info.Name, false, true));
  names.Schema = info.Schema.empty() ? UnicodeString(u"current_schema()")
                                      : sqlInfo.StringLiteral(sqlInfo.NormalizeName(info.Schema, false, true));
  return names;
}

// The table and schema test of one listed table; temporary tables live in pg_temp_N.
UnicodeString TableCondition(const TTableNames& t) {
  // The outer parentheses keep the inner OR together, since the text is used both after WHEN and
  // in a chain of ORs.
  return u"((pc.relname = " + t.Name + u")" + u" AND ((pn.nspname = " + t.Schema +
         u") OR (pn.nspname LIKE 'pg_temp_%')))";
}

// An integer or bigint column, also when bigint is fetched as a float (no FMTBCD).
bool IsIntegerField(const TFieldDesc& field) {
  const auto integer = [](Word t) { return t == dtInt32 || t == dtInt64; };
  return integer(field.FDataType) || (field.FDataType == dtFloat && field.FSubDataType == dtInt64);
}

// A serial column has a default such as nextval('t_id_seq'::regclass). The catalog query also
// builds a nextval text for a column whose sequence it finds, so this test covers both.
bool ContainsNextval(const UnicodeString& expr) { return expr.find(u"nextval") != UnicodeString::npos; }

bool IsAlways(const UnicodeString& generated) { return UpperCase(generated) == u"ALWAYS"; }

// An index of -1, meaning no known table, gives null instead of an access outside the list.
TKyTableInfo* TableAt(TKyTablesInfo& tablesInfo, Integer index) {
  return index >= 0 && index < tablesInfo.GetCount() ? tablesInfo.GetItem(index) : nullptr;
}

// The result points into rows, so it is valid only while that vector stays unchanged.
const TPgExtFieldInfoRow* FindByName(const std::vector<TPgExtFieldInfoRow>& rows, const UnicodeString& name) {
  for (const TPgExtFieldInfoRow& row : rows)
    if (row.AttName == name) return &row;
  return nullptr;
}

void FillColumnInfo(TKyColumnInfo& entry, const TPgExtFieldInfoRow& row) {
  // A table already resolved from the column's qualifier wins; the row's index fills in only an
  // unknown one.
  if (entry.TableIndex == -1) entry.TableIndex = row.Idx;
  entry.Expr = row.AdSrc;
  // An identity column is NOT NULL, yet the server supplies its value, so the user need not enter
  // one.
  entry.Required = row.AttNotNull && row.Ident.empty();
  if (auto* pg = dynamic_cast<TPgColumnInfo*>(&entry)) pg->IsGenerated = IsAlways(row.IsGenerated);
}

// Protocol 2.0: each named entry learns its column's facts; a star becomes one entry per
// column of its table (or of every listed table).
void ExpandColumnsInfo(const std::vector<TPgExtFieldInfoRow>& rows, TKyColumnsInfo& columnsInfo) {
  // The header has no increment: a named entry advances i by one, a star by the number of entries
  // that replace it.
  for (Integer i = 0; i < columnsInfo.Count();) {
    TKyColumnInfo* entry = columnsInfo.GetItem(i);
    if (entry->Name != u"*") {
      if (const TPgExtFieldInfoRow* row = FindByName(rows, entry->Name)) FillColumnInfo(*entry, *row);
      ++i;
      continue;
    }
    // These are read before the star is deleted below. A qualified star whose table was not found
    // keeps a negative index, matches no row and expands to nothing.
    const Integer tableIndex = entry->Table.empty() ? -1 : entry->TableIndex;
    const bool qualified = !entry->Table.empty();
    std::vector<std::unique_ptr<TKyColumnInfo>> expanded;
    // Starting values that no row carries. Comparing with just the previous row is enough because
    // the query sorts by idx and attnum: (0,1), (0,1), (0,2) gives two entries.
    Integer lastIdx = -2;
    Integer lastNum = -1;
    for (const TPgExtFieldInfoRow& row : rows) {
      if (qualified && row.Idx != tableIndex) continue;
      // One entry per column, not per index that holds it.
      if (row.Idx == lastIdx && row.AttNum == lastNum) continue;
      lastIdx = row.Idx;
      lastNum = row.AttNum;
      std::unique_ptr<TKyColumnInfo> made = columnsInfo.NewItem();
      made->Name = row.AttName;
      made->TableIndex = row.Idx;
      FillColumnInfo(*made, row);
      expanded.push_back(std::move(made));
    }
    // The new entries take the star's place in order, since fields are later matched by position
    // among equal names. With a star at 1 and four columns, they go to 1 to 4 and i ends at 5, on
    // the entry that followed the star.
    columnsInfo.Delete(i);
    for (std::unique_ptr<TKyColumnInfo>& made : expanded) {
      columnsInfo.Insert(i, made.release());
      ++i;
    }
  }
}

// The first unused entry that names the column (by alias, or by name when it has none).
TKyColumnInfo* TakeColumnInfo(TKyColumnsInfo* columnsInfo, const UnicodeString& actualName) {
  if (!columnsInfo) return nullptr;
  for (Integer i = 0; i < columnsInfo->Count(); ++i) {
    TKyColumnInfo* entry = columnsInfo->GetItem(i);
    if (entry->Used) continue;
    const bool match = entry->Alias.empty() ? entry->Name == actualName : entry->Alias == actualName;
    if (match) {
      entry->Used = true;
      return entry;
    }
  }
  return nullptr;
}

}  // namespace

// ---- The query ------------------------------------------------------------------------------------

UnicodeString TPgSQLRecordSet::GetExtFieldsInfoSQL(TSQLInfo& sqlInfo, const TKyTablesInfo& tablesInfo,
                                                   bool useAnyIndKey, bool useIdentity) {
  // The list must not be empty, or the CASE would have no branch; GetExtFieldsInfo returns early
  // in that case. A table's position i becomes the idx column, which leads back to the same item
  // of tablesInfo.
  UnicodeString caseList;
  UnicodeString nameList;
  UnicodeString conditions;
  for (Integer i = 0; i < tablesInfo.GetCount(); ++i) {
    const TTableNames t = LiteralNames(sqlInfo, *tablesInfo.GetItem(i));
    const UnicodeString condition = TableCondition(t);
    // The schema belongs in the mapping too: a.t and b.t are two tables of one statement.
    caseList += u" WHEN " + condition + u" THEN " + IntToStr(i);
    if (i > 0) {
      nameList += u", ";
      conditions += u" OR ";
    }
    nameList += t.Name;
    conditions += condition;
  }

  UnicodeString sql;
  // seq collects the sequences that depend on a relation with one of the listed names. Only names
  // are compared here; the schema is checked where seq is joined.
  if (useIdentity) {
    sql += u"WITH seq AS (";
    sql += u" SELECT DISTINCT c.oid, c.relname, c.relnamespace FROM pg_class c";
    sql += u" WHERE c.relkind = 'S' AND";
    sql += u" EXISTS (SELECT 1  FROM pg_depend d";
    sql += u" INNER JOIN pg_class t ON t.oid = d.refobjid";
    sql += u" WHERE d.objid = c.oid";
    // Object ids are unique only within one catalog, so the dependency must be one that refers to
    // pg_class.
    sql += u" AND d.refclassid = (SELECT oid FROM pg_class WHERE relname = 'pg_class')";
    sql += u" AND t.relname IN (" + nameList + u"))) ";
  }
  sql += u"SELECT";
  // ReadExtFieldsInfoRows reads the nine result columns by position, so a change of their order or
  // number must be made there too.
  sql += u" pa.attname, CASE " + caseList + u" END AS idx, pa.attnotnull";
  // The column's own default comes first, then that of its type, then a nextval text built from
  // its sequence. Without a sequence pc2.relname is NULL, which makes the whole concatenation NULL
  // and leaves adsrc empty.
  if (useIdentity)
    sql += u", COALESCE (pg_get_expr(pd.adbin, pd.adrelid), pt.typdefault, 'nextval($$'||pc2.relname||'$$)') AS adsrc";
  else
    sql += u", COALESCE (pg_get_expr(pd.adbin, pd.adrelid), pt.typdefault) AS adsrc";
  sql += u", pi.indisprimary";
  sql += u", pc.oid, pa.attnum";
  if (useIdentity) {
    sql += u", pa.attidentity AS ident";
    sql += u", col.is_generated::VARCHAR(10)";
  } else {
    // Empty constants keep the positions the same for servers without these catalog columns; they
    // read as not identity and not generated.
    sql += u", '' AS ident";
    sql += u", '' AS is_generated";
  }
  sql += u" FROM pg_attribute pa";
  // This inner join also removes dropped columns, whose atttypid is 0 and matches no type.
  sql += u" JOIN pg_catalog.pg_type pt ON (pa.atttypid = pt.oid)";
  sql += u" JOIN pg_catalog.pg_class pc ON (pa.attrelid = pc.oid)";
  sql += u" JOIN pg_catalog.pg_namespace pn ON (pc.relnamespace = pn.oid)";
  if (useIdentity) {
    // Joined on the schema as well: a same-named table elsewhere must not add rows.
    sql += u" JOIN information_schema.columns col ON (pa.attname = col.column_name) AND (col.table_name = "
           u"pc.relname) AND (col.table_schema = pn.nspname)";
    // The sequence is found by its usual name, for example orders_id_seq for column id of orders.
    // The backslashes make LIKE take the added underscores literally, and the LEFT JOIN keeps
    // columns without a sequence.
    sql += u" LEFT JOIN pg_catalog.pg_sequence ps ON (ps.seqtypid = pa.atttypid) AND (ps.seqrelid = (SELECT "
           u"seq.oid FROM seq WHERE seq.relnamespace = pc.relnamespace AND seq.relname LIKE "
           u"pc.relname||'\\_'||pa.attname||'\\_seq'))";
    sql += u" LEFT JOIN pg_catalog.pg_class pc2 ON (ps.seqrelid = pc2.oid)";
  }
  sql += u" LEFT JOIN pg_catalog.pg_attrdef pd ON (pd.adnum = pa.attnum) AND (pd.adrelid = pc.oid)";
  // A column comes once for each index that holds it, and once with a NULL indisprimary when none
  // does. The code that uses the rows has to allow for such repeats.
  sql += u" LEFT JOIN pg_catalog.pg_index pi ON (pi.indrelid = pc.oid) AND ";
  if (useAnyIndKey)
    sql += u"(pa.attnum = any(pi.indkey))";
  else
    sql += u"(pa.attnum IN (pi.indkey[0], pi.indkey[1], pi.indkey[2], pi.indkey[3], pi.indkey[4], pi.indkey[5], "
           u"pi.indkey[6], pi.indkey[7], pi.indkey[8], pi.indkey[9], pi.indkey[10], pi.indkey[11], pi.indkey[12], "
           u"pi.indkey[13], pi.indkey[14], pi.indkey[15]))";
  // System columns such as ctid have negative numbers and are left out.
  sql += u" WHERE (pa.attnum > 0)";
  sql += u" AND (" + conditions + u")";
  // ExpandColumnsInfo relies on this order to skip repeated rows and to list a star's columns as
  // the table declares them.
  sql += u" ORDER BY idx, pa.attnum";
  return sql;
}

std::vector<TPgExtFieldInfoRow> TPgSQLRecordSet::ReadExtFieldsInfoRows(TData& infoData) {
  std::vector<TPgExtFieldInfoRow> rows;
  TFieldDescs& f = infoData.Fields();
  // Positions up to 8 are read below, so a narrower result yields no rows.
  if (f.Count() < 9) return rows;
  TRecBufPtr buf = infoData.NewRecBuf();
  const auto text = [&](Integer i) {
    TFieldDesc* field = f.GetItems(i);
    if (infoData.GetNull(field, buf.get())) return UnicodeString();
    Variant v;
    infoData.GetFieldAsVariant(field, buf.get(), v);
    return v.AsString();
  };
  // NULL becomes -1, which is neither a table position, nor a table's OID, nor the number of a
  // selected column.
  const auto number = [&](Integer i) -> Int64 {
    TFieldDesc* field = f.GetItems(i);
    if (infoData.GetNull(field, buf.get())) return -1;
    Variant v;
    infoData.GetFieldAsVariant(field, buf.get(), v);
    return v.AsInt64();
  };
  // NULL stays distinct from false: for indisprimary it means that no index holds the column.
  const auto flag = [&](Integer i) -> std::optional<bool> {
    TFieldDesc* field = f.GetItems(i);
    if (infoData.GetNull(field, buf.get())) return std::nullopt;
    Variant v;
    infoData.GetFieldAsVariant(field, buf.get(), v);
    return v.AsBoolean();
  };
  infoData.SetToBegin();
  for (;;) {
    // The end shows only after a read was tried, so the buffer may be used only once GetEOF has
    // been checked.
    infoData.GetNextRecord(buf.get());
    if (infoData.GetEOF()) break;
    TPgExtFieldInfoRow row;
    row.AttName = text(0);
    row.Idx = static_cast<Integer>(number(1));
    row.AttNotNull = flag(2).value_or(false);
    row.AdSrc = text(3);
    row.IndIsPrimary = flag(4);
    row.TableOID = number(5);
    row.AttNum = static_cast<Integer>(number(6));
    row.Ident = text(7);
    row.IsGenerated = text(8);
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Applying the rows ----------------------------------------------------------------------------

void TPgSQLRecordSet::ProcessExtFieldsInfo(const std::vector<TPgExtFieldInfoRow>& rows, TKyColumnsInfo* columnsInfo,
                                           TKyTablesInfo& tablesInfo, TFieldDescs& fields, bool useProtocol30) {
  // Stars must be expanded before the loop, because fields find their entry by name. Protocol 3.0
  // needs no expansion: its fields carry a table OID and column number to match the rows by.
  if (!useProtocol30 && columnsInfo) ExpandColumnsInfo(rows, *columnsInfo);

  for (Integer i = 0; i < fields.Count(); ++i) {
    auto* field = dynamic_cast<TKyFieldDesc*>(fields.GetItems(i));
    if (!field || field->FFieldDescKind != fdkData || field->FParentField) continue;
    // Taken before any later skip, so that each field uses up its own entry and the next one of
    // the same name does not get it. It also has to precede the change of FActualName.
    TKyColumnInfo* entry = TakeColumnInfo(columnsInfo, field->FActualName);

    if (useProtocol30) {
      auto* pg = dynamic_cast<TPgSQLFieldDesc*>(field);
      // The server sends table OID 0 for a result column that is not a plain table column, such as
      // an expression.
      if (!pg || pg->FTableOID == 0) continue;
      const TPgExtFieldInfoRow* first = nullptr;
      bool primary = false;
      // All rows of the column are visited: if a unique index comes first and the primary key
      // second, first is the unique index's row, yet primary still ends up true.
      for (const TPgExtFieldInfoRow& row : rows) {
        if (row.TableOID != static_cast<Int64>(pg->FTableOID) || row.AttNum != pg->FTableCol) continue;
        if (!first) first = &row;
        // A column is a key when the primary-key index holds it, not any index: the rows
        // of one column come once per index.
        primary = primary || row.IndIsPrimary.value_or(false);
      }
      if (!first) continue;
      const TPgExtFieldInfoRow& row = *first;
      pg->FActualName = row.AttName;
      // The entry's table is preferred because it tells a self-join apart. In FROM t a JOIN t b
      // both meet the same condition and CASE gives 0 for either, while b.id resolves to 1.
      pg->FTableInfo = TableAt(tablesInfo, entry && entry->TableIndex >= 0 ? entry->TableIndex : row.Idx);
      pg->FDefaultExpr = row.AdSrc;
      const bool integer = IsIntegerField(*pg);
      // An ident of a means GENERATED ALWAYS AS IDENTITY. The type test keeps out, for example, a
      // text column whose default merely contains nextval.
      pg->FIsAutoIncrement = integer && (ContainsNextval(row.AdSrc) || row.Ident == u"a");
      pg->FIsGenerated = IsAlways(row.IsGenerated);
      pg->FIsKey = primary;
      if (!pg->FIsAutoIncrement) pg->FRequired = row.AttNotNull && row.Ident.empty();
    } else if (entry && !entry->Name.empty()) {
      // For SELECT id AS k the field arrives as k and gets its real name id here.
      if (!entry->Alias.empty()) field->FActualName = entry->Name;
      if (entry->TableIndex >= 0) field->FTableInfo = TableAt(tablesInfo, entry->TableIndex);
      if (auto* pg = dynamic_cast<TPgSQLFieldDesc*>(field)) {
        auto* pgEntry = dynamic_cast<TPgColumnInfo*>(entry);
        pg->FIsGenerated = pgEntry && pgEntry->IsGenerated;
      }
      field->FDefaultExpr = entry->Expr;
      field->FIsAutoIncrement = IsIntegerField(*field) && ContainsNextval(entry->Expr);
      // An auto-incrementing column may be left empty because the server fills it, even when it is
      // NOT NULL.
      field->FRequired = !field->FIsAutoIncrement && entry->Required;
    }
  }
}

// ---- Running and loading --------------------------------------------------------------------------

std::unique_ptr<TKyColumnsInfo> TPgSQLRecordSet::GetColumnsInfo() {
  // The factory makes entries of the PostgreSQL class, without which FillColumnInfo could not
  // store IsGenerated.
  auto columnsInfo = std::make_unique<TKyColumnsInfo>(&CreateColumnInfoOf<TPgColumnInfo>);
  TPgSQLCommand* command = GetPgCommand();
  command->GetSQLInfo()->ParseColumnsInfo(command->GetSQL(), columnsInfo.get());
  TKyTablesInfo* tablesInfo = GetTablesInfo();
  for (Integer i = 0; i < columnsInfo->Count(); ++i) {
    TKyColumnInfo* entry = columnsInfo->GetItem(i);
    if (entry->Table.empty()) continue;
    const UnicodeString table = command->GetSQLInfo()->NormalizeName(entry->Table, false, false);
    // The alias goes first because in SQL it hides the table's name: in FROM a b, b a the
    // qualifier a means the second table. If neither lookup succeeds, the index stays negative.
    Integer index = tablesInfo->IndexByAlias(table);
    if (index < 0) index = tablesInfo->IndexByName(table);
    entry->TableIndex = index;
  }
  return columnsInfo;
}

// Returns a borrowed pointer, valid until ReleaseExtFieldsInfo, or null when no table is listed.
// The state keeps the record set and the connection it must go back to.
TKyRecordSet* TPgSQLRecordSet::GetExtFieldsInfo() {
  TKyTablesInfo* tablesInfo = GetTablesInfo();
  if (tablesInfo->GetCount() == 0) {
    ReleaseExtFieldsInfo();
    return nullptr;
  }
  TPgSQLConnection* connection = GetPgCommand()->GetPgConnection();
  KY_ASSERT(connection != nullptr);
  std::unique_ptr<TKyRecordSet> info = connection->GetRecordSet();
  try {
    info->SetProp(prFetchAll, Variant(true));
    info->SetProp(prOIDAsInt, Variant(true));
    info->SetSQL(GetExtFieldsInfoSQL(*GetPgCommand()->GetSQLInfo(), *tablesInfo,
                                     connection->VersionIsEqualOrHigher(8, 1),
                                     connection->VersionIsEqualOrHigher(10, 0)));
    info->Open();
  } catch (...) {
    // The record set is not in the state yet, so it is given back here. An error while doing so is
    // swallowed, so that the caller gets the original one.
    try {
      connection->ReleaseRecordSet(info);
    } catch (...) {
    }
    ReleaseExtFieldsInfo();
    throw;
  }
  FExtFieldsInfoState.InfoRecordSet = std::move(info);
  FExtFieldsInfoState.Lender = connection;
  return FExtFieldsInfoState.InfoRecordSet.get();
}

// Uses a record set already held in the state, or else runs the query now. Both the normal and the
// failing path release it, so the next open starts clean.
void TPgSQLRecordSet::LoadExtFieldsInfo() {
  try {
    std::unique_ptr<TKyColumnsInfo> columnsInfo = GetColumnsInfo();
    TPgSQLConnection* connection = GetPgCommand()->GetPgConnection();
    const bool useProtocol30 = connection && connection->GetProtocolVersion() != pv20;
    TKyRecordSet* info =
        FExtFieldsInfoState.InfoRecordSet ? FExtFieldsInfoState.InfoRecordSet.get() : GetExtFieldsInfo();
    if (info) {
      // The rows are copied out, so nothing applied to the fields depends on the record set after
      // its release.
      const std::vector<TPgExtFieldInfoRow> rows = ReadExtFieldsInfoRows(*info);
      ProcessExtFieldsInfo(rows, columnsInfo.get(), *GetTablesInfo(), *FFields, useProtocol30);
    }
  } catch (...) {
    ReleaseExtFieldsInfo();
    throw;
  }
  ReleaseExtFieldsInfo();
}

// Called from catch blocks, so it must not throw. A second call finds nothing held and just resets
// the state again.
void TPgSQLRecordSet::ReleaseExtFieldsInfo() noexcept {
  FExtFieldsInfoState.NeedInfo = efiNotNeed;
  if (FExtFieldsInfoState.InfoRecordSet) {
    try {
      if (FExtFieldsInfoState.Lender)
        FExtFieldsInfoState.Lender->ReleaseRecordSet(FExtFieldsInfoState.InfoRecordSet);
    } catch (...) {
      // A record set that cannot close is freed by the connection's release.
    }
    FExtFieldsInfoState.InfoRecordSet.reset();
  }
  FExtFieldsInfoState.Lender = nullptr;
}

void TPgSQLRecordSet::StartExtFieldsInfo() {
  // The second test makes a repeated call harmless while a load is still pending.
  if (!NeedExtFieldsInfo() || FExtFieldsInfoState.NeedInfo != efiNotNeed) return;
  TPgSQLCommand* command = GetPgCommand();
  if (command->GetParsedSQLTypeOfCursor() != qtSelect) return;
  TKyTablesInfo* tablesInfo = GetTablesInfo();
  // Cleared first, so that tables of an earlier statement do not shift the positions used as idx.
  tablesInfo->Clear();
  command->GetSQLInfo()->ParseTablesInfo(command->GetSQL(), tablesInfo);
  tablesInfo->SetCaseSensitive(true);
  if (tablesInfo->GetCount() == 0) return;
  // Set before the cursor check, so that an early return leaves the load marked as pending;
  // LoadExtFieldsInfo resets it through the release.
  FExtFieldsInfoState.NeedInfo = efiOnCreateFields;
  const TCursorState state = command->GetCursorState();
  // The statement's rows are on the wire: the query waits for the end of the open.
  if (state == csExecuted || state == csFetching || state == csFetchingAll) return;
  LoadExtFieldsInfo();
}
