// Builders of backend (server) messages for protocol tests: each answers the bytes of one
// whole message, type byte and length included, exactly as a server sends it.
#pragma once

#include "RtlTypes.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace PgWire {

void Put16(TBytes& b, int v);
void Put32(TBytes& b, Int64 v);
void PutStr(TBytes& b, std::string_view s);  // the text and a zero byte
TBytes Concat(std::initializer_list<TBytes> parts);

// type byte + int32 length (counting itself) + body
TBytes Msg(char type, const TBytes& body);
// the same with an explicit (possibly wrong) length field
TBytes MsgWithLength(char type, Int64 length, const TBytes& body);

struct Column {
  std::string Name;
  Cardinal TypeOid = 25;
  int Format = 0;
};

TBytes ReadyForQuery(char status = 'I');
TBytes CommandComplete(std::string_view tag);
TBytes RowDescription(const std::vector<Column>& columns);
// nullopt is a null value
TBytes DataRow(const std::vector<std::optional<std::string>>& values);
TBytes ErrorResponse(const std::vector<std::pair<char, std::string>>& fields);
TBytes NoticeResponse(const std::vector<std::pair<char, std::string>>& fields);
// S/V/C/M shorthand
TBytes Error(std::string_view severity, std::string_view sqlState, std::string_view message);
TBytes Notice(std::string_view message);
TBytes ParameterStatus(std::string_view name, std::string_view value);
TBytes BackendKeyData(Integer pid, Integer key);
TBytes ParameterDescription(const std::vector<Cardinal>& oids);
TBytes Notification(Integer pid, std::string_view channel, std::string_view payload);
TBytes CopyInResponse(int columns);
TBytes Empty(char type);  // ParseComplete '1', BindComplete '2', CloseComplete '3', NoData 'n', ...

// Frontend message, for comparing what the engine wrote.
TBytes Front(char type, const TBytes& body);
TBytes Str(std::string_view s);
TBytes I16(int v);
TBytes I32(Int64 v);

std::string Hex(const TBytes& b);

}  // namespace PgWire
