// Metadata commands of the flat API: a command of type "Dbx.MetaData" is the connection's
// metadata object, and its texts ("GetTables public.orders View", ...) run its operations.
#include "dbexp4.h"

#include "KyParser.h"
#include "RtlSysUtils.h"

#include <array>

namespace {

// The words of a metadata command's arguments: up to four dotted name parts, then up to four
// further words. Texts are taken from the arguments as written (a keyword keeps its case; a
// quoted name its quotes).
struct TMetaArguments {
  std::vector<UnicodeString> Parts;
  std::vector<UnicodeString> Words;
};

// Splits "public.orders View" into Parts {public, orders} and Words {View}. The parser is the
// metadata object's own, so SetText replaces whatever text it held before.
TMetaArguments SplitArguments(TParser& parser, const UnicodeString& text) {
  constexpr size_t kMaxItems = 4;
  TMetaArguments out;
  parser.SetText(text);
  UnicodeString lexem;
  const auto next = [&]() -> Integer {
    const Integer code = parser.GetNext(lexem);
    // Takes the lexeme by position from the parser's text rather than from GetNext's output, which
    // is how case and quotes survive.
    if (code != lkEnd) lexem = UnicodeString(parser.TextView(parser.LexemPos(), parser.LexemLength()));
    return code;
  };
  Integer code = next();
  if (code == lkEnd) return out;
  out.Parts.push_back(lexem);
  // Each point must be followed by a part. A text ending in a point, such as "public.", stops here
  // with code at lkEnd, so the word loop below does nothing either.
  for (code = next(); code == lxPoint; code = next()) {
    code = next();
    if (code == lkEnd) break;
    // Parts beyond the fourth are still read, so the parser moves on to the words, but they are
    // not kept.
    if (out.Parts.size() < kMaxItems) out.Parts.push_back(lexem);
  }
  for (; code != lkEnd; code = next())
    if (out.Words.size() < kMaxItems) out.Words.push_back(lexem);
  return out;
}

// An empty name stands for "no filter": NameOrNull turns it into the null pointer passed to the
// metadata calls.
struct TNames {
  UnicodeString Object;
  UnicodeString SubName;
};

// Name parts counted from the end: [catalog.][schema.]object[.sub-name] (subLevels 1 has
// the sub-name). Schema and catalog go to the metadata object's options. Quotes stay: the
// catalog queries remove them and keep a quoted name's case.
TNames ParseParams(TKySQLMetaData& md, const TMetaArguments& args, size_t subLevels, bool package) {
  TNames names;
  const std::vector<UnicodeString>& parts = args.Parts;
  const size_t n = parts.size();
  if (n >= subLevels + 1) {
    // With subLevels 1, "cat.public.orders.id" has n = 4 and objectAt = 2: the object is orders,
    // the sub-name id, the schema parts[1] and the catalog parts[0]. With too few parts the names
    // stay empty and neither option is touched.
    const size_t objectAt = n - 1 - subLevels;
    names.Object = parts[objectAt];
    if (subLevels == 1) names.SubName = parts[n - 1];
    if (objectAt >= 1) md.SetOption(eMetaSchemaName, reinterpret_cast<NativeInt>(parts[objectAt - 1].c_str()));
    if (objectAt >= 2) md.SetOption(eMetaCatalogName, reinterpret_cast<NativeInt>(parts[objectAt - 2].c_str()));
    // A lone % matches everything, so it is treated like a name that was not given. Patterns such
    // as "ord%" pass through unchanged.
    if (names.Object == u"%") names.Object.clear();
    if (names.SubName == u"%") names.SubName.clear();
  }
  if (package) {
    const UnicodeString word = args.Words.empty() ? UnicodeString() : args.Words.front();
    // Set even when no word was given, then with an empty text, so that the package of an earlier
    // command does not stay in force.
    md.SetOption(eMetaPackageName, reinterpret_cast<NativeInt>(word.c_str()));
  }
  return names;
}

const WideChar* NameOrNull(const UnicodeString& name) { return name.empty() ? nullptr : name.c_str(); }

}  // namespace

// Tests the object type before the downcast, because a flat handle carries no type of its own. A
// null handle or an object of another type gives null.
TKySQLMetaData* MetaDataOf(TDBXFlatHandle handle) noexcept {
  auto* object = static_cast<TKySQLObject*>(handle);
  return object && object->ObjectType() == otMetaData ? static_cast<TKySQLMetaData*>(object) : nullptr;
}

// Keeps the text for a later run; null is stored as an empty text. No exception leaves the
// function, as it is noexcept: the message goes to the metadata object and the caller gets a code.
Integer StoreMetaDataCommand(TKySQLMetaData& md, const WideChar* text) noexcept {
  try {
    md.SetCommandText(text ? UnicodeString(text) : UnicodeString());
    return dbxrSuccess;
  } catch (...) {
    return AnswerCurrentException([&md](const std::exception& e) { return md.GetError(e); });
  }
}

Integer RunMetaDataCommand(TKySQLMetaData& md, const WideChar* commandText, TDBXFlatHandle* reader) noexcept {
  // Cleared before anything can fail, so a caller who ignores the result code still finds null and
  // not an old handle.
  if (reader) *reader = nullptr;
  TMemSQLCursor* cursor = nullptr;
  Word result = dbxrNotSupported;
  try {
    // A copy: the stored text may be replaced while it runs.
    const UnicodeString text = commandText ? UnicodeString(commandText) : UnicodeString();
    const size_t blank = text.find(u' ');
    const UnicodeString name = text.substr(0, blank);
    // Without a blank, find gives npos, and npos + 1 wraps to 0. The test keeps the command name
    // from being taken as its own arguments.
    const UnicodeString arguments = blank == UnicodeString::npos ? UnicodeString() : text.substr(blank + 1);
    TParser& parser = *md.GetParser();
    if (SameText(name, u"GetDatabase")) {
      result = md.getDatabase(cursor);
    } else if (SameText(name, u"GetDataTypes")) {
      result = md.getObjectList(eObjTypeDataType, cursor);
    } else if (SameText(name, u"GetUsers")) {
      result = md.getObjectList(eObjTypeUser, cursor);
    } else if (SameText(name, u"GetTables")) {
      const TMetaArguments args = SplitArguments(parser, arguments);
      const TNames names = ParseParams(md, args, 0, false);
      Cardinal kinds = 0;
      static constexpr std::array<std::pair<const char16_t*, Cardinal>, 4> kWords = {
          {{u"Table", eSQLTable}, {u"View", eSQLView}, {u"SystemTable", eSQLSystemTable}, {u"Synonym", eSQLSynonym}}};
      // Words add up: "Table View" gives eSQLTable | eSQLView. An unrecognised word adds no flag,
      // and the default of tables applies only when there are no words at all.
      for (const UnicodeString& word : args.Words)
        for (const auto& [kindWord, flag] : kWords)
          if (SameText(word, kindWord)) kinds |= flag;
      if (args.Words.empty()) kinds = eSQLTable;
      result = md.getTables(NameOrNull(names.Object), kinds, cursor);
    } else if (SameText(name, u"GetColumns")) {
      const TNames names = ParseParams(md, SplitArguments(parser, arguments), 1, false);
      result = md.getColumns(NameOrNull(names.Object), NameOrNull(names.SubName), 0, cursor);
    } else if (SameText(name, u"GetIndexes")) {
      const TNames names = ParseParams(md, SplitArguments(parser, arguments), 0, false);
      result = md.getIndices(NameOrNull(names.Object), 0, cursor);
    } else if (SameText(name, u"GetProcedures")) {
      const TNames names = ParseParams(md, SplitArguments(parser, arguments), 0, true);
      result = md.getProcedures(NameOrNull(names.Object), 0, cursor);
    } else if (SameText(name, u"GetProcedureParameters")) {
      const TNames names = ParseParams(md, SplitArguments(parser, arguments), 1, true);
      result = md.getProcedureParams(NameOrNull(names.Object), NameOrNull(names.SubName), cursor);
    } else if (SameText(name, u"GetPackages")) {
      // Called only for its effect on the schema and catalog options; the names it returns are not
      // needed for a package list.
      ParseParams(md, SplitArguments(parser, arguments), 0, false);
      result = md.getObjectList(eObjTypePackage, cursor);
    } else {
      // The message is stored on the metadata object, while the code returned is "not supported"
      // instead of the general failure code GetError would give.
      md.GetError(Exception(u"Unknown metadata command \"" + name + u"\""));
      return dbxrNotSupported;
    }
  } catch (...) {
    return AnswerCurrentException([&md](const std::exception& e) { return md.GetError(e); });
  }
  // MetaDataOf casts handles back to TKySQLObject*, so the cursor must become that base pointer
  // before it turns into a handle. A direct conversion could carry a different address.
  if (result == dbxrSuccess && reader && cursor) *reader = static_cast<TKySQLObject*>(cursor);
  return GetErrorCode(result);
}
