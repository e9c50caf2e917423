/*
 * Builds PostgreSQL wire messages as byte vectors. The Put functions append big-endian integers
 * and zero-terminated texts to a body, and Msg puts the type byte and length in front of it. The
 * message builders fill a body in the field order the protocol sets, so their Put calls must not
 * be reordered. No state is kept between calls, and results can be joined with Concat into one
 * server stream.
 */
#include "PgWire.h"

#include <cstdio>

namespace PgWire {

// Keeps the low 16 bits, high byte first: 258 gives 01 02 and -1 gives FF FF.
void Put16(TBytes& b, int v) {
  b.push_back(static_cast<Byte>((v >> 8) & 0xFF));
  b.push_back(static_cast<Byte>(v & 0xFF));
}

// The Int64 parameter takes both signed values and unsigned OIDs; -1 becomes FF FF FF FF.
void Put32(TBytes& b, Int64 v) {
  const auto u = static_cast<Cardinal>(v);
  b.push_back(static_cast<Byte>(u >> 24));
  b.push_back(static_cast<Byte>(u >> 16));
  b.push_back(static_cast<Byte>(u >> 8));
  b.push_back(static_cast<Byte>(u));
}

void PutStr(TBytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes r;
  for (const TBytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// Writes the length unchecked, so a test can send a header that disagrees with its body.
TBytes MsgWithLength(char type, Int64 length, const TBytes& body) {
  TBytes b;
  b.push_back(static_cast<Byte>(type));
  Put32(b, length);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// The 4 is the length field itself; the type byte is not counted. ReadyForQuery('I') has a
// one-byte body and so gives 5A 00 00 00 05 49.
TBytes Msg(char type, const TBytes& body) { return MsgWithLength(type, static_cast<Int64>(body.size()) + 4, body); }

TBytes Front(char type, const TBytes& body) { return Msg(type, body); }

TBytes Str(std::string_view s) {
  TBytes b;
  PutStr(b, s);
  return b;
}

TBytes I16(int v) {
  TBytes b;
  Put16(b, v);
  return b;
}

TBytes I32(Int64 v) {
  TBytes b;
  Put32(b, v);
  return b;
}

TBytes ReadyForQuery(char status) { return Msg('Z', TBytes{static_cast<Byte>(status)}); }

TBytes CommandComplete(std::string_view tag) { return Msg('C', Str(tag)); }

// The fixed values describe a column that belongs to no table (table OID 0, column number 0), with
// a type of variable size (-1) and no type modifier (-1).
TBytes RowDescription(const std::vector<Column>& columns) {
  TBytes b;
  Put16(b, static_cast<int>(columns.size()));
  for (const Column& c : columns) {
    PutStr(b, c.Name);
    Put32(b, 0);
    Put16(b, 0);
    Put32(b, c.TypeOid);
    Put16(b, -1);
    Put32(b, -1);
    Put16(b, c.Format);
  }
  return Msg('T', b);
}

TBytes DataRow(const std::vector<std::optional<std::string>>& values) {
  TBytes b;
  Put16(b, static_cast<int>(values.size()));
  for (const auto& v : values) {
    if (!v) {
      // Length -1 marks a null and no bytes follow it, while an empty string has length 0.
      Put32(b, -1);
    } else {
      Put32(b, static_cast<Int64>(v->size()));
      b.insert(b.end(), v->begin(), v->end());
    }
  }
  return Msg('D', b);
}

namespace {

TBytes Fields(const std::vector<std::pair<char, std::string>>& fields) {
  TBytes b;
  for (const auto& [t, v] : fields) {
    b.push_back(static_cast<Byte>(t));
    PutStr(b, v);
  }
  // A zero in place of the next field code ends the list.
  b.push_back(0);
  return b;
}

}  // namespace

TBytes ErrorResponse(const std::vector<std::pair<char, std::string>>& fields) { return Msg('E', Fields(fields)); }

TBytes NoticeResponse(const std::vector<std::pair<char, std::string>>& fields) { return Msg('N', Fields(fields)); }

// S is the severity a server may translate and V the untranslated one; both get the same text
// here.
TBytes Error(std::string_view severity, std::string_view sqlState, std::string_view message) {
  return ErrorResponse({{'S', std::string(severity)},
                        {'V', std::string(severity)},
                        {'C', std::string(sqlState)},
                        {'M', std::string(message)}});
}

TBytes Notice(std::string_view message) {
  return NoticeResponse({{'S', "NOTICE"}, {'V', "NOTICE"}, {'C', "00000"}, {'M', std::string(message)}});
}

TBytes ParameterStatus(std::string_view name, std::string_view value) {
  TBytes b;
  PutStr(b, name);
  PutStr(b, value);
  return Msg('S', b);
}

TBytes BackendKeyData(Integer pid, Integer key) {
  TBytes b;
  Put32(b, pid);
  Put32(b, key);
  return Msg('K', b);
}

TBytes ParameterDescription(const std::vector<Cardinal>& oids) {
  TBytes b;
  Put16(b, static_cast<int>(oids.size()));
  for (Cardinal o : oids) Put32(b, o);
  return Msg('t', b);
}

TBytes Notification(Integer pid, std::string_view channel, std::string_view payload) {
  TBytes b;
  Put32(b, pid);
  PutStr(b, channel);
  PutStr(b, payload);
  return Msg('A', b);
}

// The first zero byte means text format for the whole copy, and the 16-bit zeros repeat that per
// column.
TBytes CopyInResponse(int columns) {
  TBytes b;
  b.push_back(0);
  Put16(b, columns);
  for (int i = 0; i < columns; ++i) Put16(b, 0);
  return Msg('G', b);
}

TBytes Empty(char type) { return Msg(type, {}); }

std::string Hex(const TBytes& b) {
  std::string s;
  // Two digits, a space and the terminating zero.
  char buf[4];
  for (Byte x : b) {
    std::snprintf(buf, sizeof buf, "%02X ", x);
    s += buf;
  }
  // Drops the space after the last byte; an empty vector has none to drop.
  if (!s.empty()) s.pop_back();
  return s;
}

}  // namespace PgWire
