// The type map between PostgreSQL type OIDs and the record store's data types.
#include "PgClasses.h"

#include "RtlExcept.h"

#include <algorithm>

// Maps server type OIDs to the record store's type codes and back, and turns a column's
// description into the type, length, scale and slot size of its record field. DecodeTypeLength
// unpacks a type modifier into a length and scale, the form in which DetectDataType expects them.
// DetectDataType then looks up the OID's code, bends it by the caller's flags and the connection's
// settings, and asks the record set class for the slot size. The settings are read through a
// pointer at each call, so they must outlive this object, and a changed setting affects only later
// calls.
TPgSQLTypes::TPgSQLTypes(const TPgSQLTypeSettings* connection, TRecordSetClass recordSetClass)
    : FConnection(connection), FRecordSetClass(recordSetClass ? recordSetClass : &TDataClass::Instance()) {
  KY_ASSERT(connection != nullptr);
}

// Null selects the default class, as in the constructor, because DetectDataType uses
// FRecordSetClass without a null test.
void TPgSQLTypes::SetRecordSetClass(TRecordSetClass value) noexcept {
  FRecordSetClass = value ? value : &TDataClass::Instance();
}

// No OID yields an object type here; the output is cleared so that the caller never reads a stale
// pointer.
Word TPgSQLTypes::GetInternalType(Integer typeCode, TObjectType*& objectType) const {
  objectType = nullptr;
  return GetInternalType(typeCode);
}

// OIDs are unsigned 32-bit numbers carried in a signed Integer, hence the cast before the
// comparison. An OID without a case gives dtUnknown, which DetectDataType goes on to treat as
// text.
Word TPgSQLTypes::GetInternalType(Integer typeCode) const {
  switch (static_cast<Cardinal>(typeCode)) {
    case PgOidBool: return dtBoolean;
    case PgOidBytea: return dtBlob;
    case PgOidChar: return dtPgChar;
    case PgOidName: return dtPgName;
    case PgOidInt8: return dtInt64;
    case PgOidInt2: return dtInt16;
    case PgOidInt4: return dtInt32;
    case PgOidText: return dtMemo;
    case PgOidOid: return dtPgOID;
    case PgOidPoint: return dtPgPoint;
    case PgOidLSeg: return dtPgLSeg;
    case PgOidPath: return dtPgPath;
    case PgOidBox: return dtPgBox;
    case PgOidPolygon: return dtPgPolygon;
    case PgOidLine: return dtPgLine;
    case PgOidFloat4: return dtPgSingle;
    case PgOidFloat8: return dtFloat;
    case PgOidCircle: return dtPgCircle;
    case PgOidMoney: return dtMoney;
    case PgOidBpChar: return dtFixedChar;
    case PgOidVarChar: return dtString;
    case PgOidDate: return dtPgDate;
    case PgOidTime: return dtPgTime;
    case PgOidTimeStamp: return dtPgTimeStamp;
    case PgOidTimeStampTZ: return dtPgTimeStampTZ;
    case PgOidInterval: return dtPgInterval;
    case PgOidTimeTZ: return dtPgTimeTZ;
    case PgOidBit: return dtPgBit;
    case PgOidVarBit: return dtPgVarBit;
    case PgOidNumeric: return dtPgNumeric;
    case PgOidRefCursor: return dtCursor;
    case PgOidVoid: return dtPgVoid;
    case PgOidUuid: return dtGuid;
    case PgOidJsonb: return dtPgJsonb;
    default: return dtUnknown;
  }
}

// Not an exact inverse of GetInternalType, since several codes share one OID. Unsigned types go to
// the next wider signed one: a dtUInt16 of 65535 would not fit int2, so it is sent as int4, and
// dtUInt32 as int8.
Cardinal TPgSQLTypes::DataTypeToOID(Word dataType, Word subDataType) const {
  switch (dataType) {
    case dtUnknown: return PgOidUnknown;
    case dtInt8:
    case dtInt16:
    case dtUInt8: return PgOidInt2;
    // DetectDataType with oidAsInt reports an oid column as dtInt32 with subtype dtPgOID; the
    // subtype is what brings it back to oid here.
    case dtInt32: return subDataType == dtPgOID ? PgOidOid : PgOidInt4;
    case dtUInt16: return PgOidInt4;
    case dtInt64:
    case dtUInt32: return PgOidInt8;
    case dtFloat: return PgOidFloat8;
    case dtMoney: return PgOidMoney;
    case dtCurrency:
    case dtFMTBCD:
    case dtPgNumeric:
    case dtPgNumeric2: return PgOidNumeric;
    case dtDate:
    case dtPgDate: return PgOidDate;
    case dtTime:
    // A time with time zone is also stored as a plain time type, so only the subtype still tells
    // the two apart.
    case dtPgTime: return subDataType == dtPgTimeTZ ? PgOidTimeTZ : PgOidTime;
    case dtPgTimeTZ: return PgOidTimeTZ;
    case dtDateTime:
    case dtPgTimeStamp: return subDataType == dtPgTimeStampTZ ? PgOidTimeStampTZ : PgOidTimeStamp;
    case dtPgTimeStampTZ: return PgOidTimeStampTZ;
    case dtBoolean: return PgOidBool;
    case dtBlob: return PgOidBytea;
    case dtMemo:
    case dtWideMemo: return PgOidText;
    case dtGuid: return PgOidUuid;
    case dtCursor: return PgOidRefCursor;
    case dtPgLargeObject: return PgOidOid;
    case dtPgInterval: return PgOidInterval;
    case dtPgPoint: return PgOidPoint;
    case dtPgLSeg: return PgOidLSeg;
    case dtPgBox: return PgOidBox;
    case dtPgPath: return PgOidPath;
    case dtPgPolygon: return PgOidPolygon;
    case dtPgCircle: return PgOidCircle;
    case dtPgLine: return PgOidLine;
    // The strings land here along with every code that has no case above.
    default: return PgOidVarChar;
  }
}

void TPgSQLTypes::DecodeTypeLength(Integer typeOID, Cardinal typeModifier, Cardinal& length,
                                   Integer& scale) const {
  length = 0;
  scale = 0;
  // All bits set is the server's -1, meaning that no length or precision was declared; both
  // results stay 0.
  if (typeModifier == 0xFFFFFFFFu) return;
  // The server's modifiers are never negative; a peer's garbage must not become a huge
  // length or a negative one.
  const Integer typmod = static_cast<Integer>(typeModifier);
  if (typmod < 0) return;
  switch (static_cast<Cardinal>(typeOID)) {
    case PgOidBpChar:
    case PgOidVarChar:
      // The modifier of a character type includes 4 extra bytes: varchar(20) arrives as 24 and
      // gives 20.
      if (typmod >= 4) length = static_cast<Cardinal>(typmod - 4);
      break;
    case PgOidTime:
    case PgOidTimeStamp:
    case PgOidTimeStampTZ:
    // The scale comes out relative to microseconds: timestamp(6) gives 0 and timestamp(3) gives
    // -3.
    case PgOidTimeTZ: scale = typmod - 6; break;
    case PgOidBit:
    // Bit types carry the plain bit count, with no 4 to take off.
    case PgOidVarBit: length = static_cast<Cardinal>(typmod); break;
    case PgOidNumeric:
      if (typmod >= 4) {
        // Precision sits in the high 16 bits and scale in the low 16, plus 4. For numeric(10,2)
        // the modifier is 655366; less 4 that is 655362, or 10 * 65536 + 2, so length becomes 10
        // and scale 2.
        const Cardinal packed = static_cast<Cardinal>(typmod - 4);
        length = (packed >> 16) & 0xFFFFu;
        scale = static_cast<Integer>(packed & 0xFFFFu);
      }
      break;
    default: break;
  }
}

namespace {

bool IsNumericCode(Word code) noexcept { return code == dtPgNumeric || code == dtPgNumeric2; }

// Relies on the codes from dtPgPoint to dtPgCircle being consecutive; dtPgLine is tested by
// itself.
bool IsGeometricCode(Word code) noexcept {
  return (code >= dtPgPoint && code <= dtPgCircle) || code == dtPgLine;
}

}  // namespace

// On return dataType says how the field is stored and subDataType what the server sent. Scale is
// an input as well: the numeric rules read it before anything here writes it, so the caller must
// set it first.
void TPgSQLTypes::DetectDataType(Integer typeOID, Word& dataType, Word& subDataType, Integer dbLength,
                                 Integer& length, Integer& scale, Cardinal& size, bool& fixed,
                                 TObjectType*& objectType, bool longStrings, bool flatBuffers, bool oidAsInt,
                                 bool /*enableBCD*/, bool enableFMTBCD, bool cursorAsString, bool unknownAsString,
                                 bool fieldsAsText) const {
  const TPgSQLTypeSettings& conn = *FConnection;
  const bool fmtBCD = enableFMTBCD || conn.FEnableFMTBCD;

  // 1. The code of the OID.
  fixed = static_cast<Cardinal>(typeOID) == PgOidBpChar;
  length = std::max(dbLength, 0);
  dataType = GetInternalType(typeOID, objectType);
  // Kept apart from dataType, because the later steps must still know the origin of a value that
  // is now read as a string.
  subDataType = dataType;

  // 2. Types read as text.
  switch (dataType) {
    case dtFixedChar:
    case dtPgVoid:
    case dtPgName:
    case dtPgChar:
    case dtPgBit:
    case dtPgVarBit: dataType = dtString; break;
    default:
      if (fieldsAsText || dataType == dtUnknown || (dataType == dtCursor && cursorAsString) ||
          (dataType == dtPgInterval && conn.FIntervalAsString) ||
          (IsGeometricCode(dataType) && !conn.FEnableGeometrics))
        dataType = dtString;
      break;
  }

  // 3. The internal type.
  switch (dataType) {
    case dtString: {
      // Anything above 65535 becomes a memo below; the clamp only keeps the product in range.
      if (conn.FCharLength > 1) length = static_cast<Integer>(std::min<Int64>(Int64{length} * conn.FCharLength, 65536));
      if (IsNumericCode(subDataType) && length > 0) length += 2;  // sign and decimal point
      // A string without a declared length can be of any size, so it becomes a memo. The subtypes
      // left out here get their lengths in step 4. The 8191 of unknownAsString still meets the
      // limits below and stays a string only with longStrings.
      if (length == 0 && subDataType != dtCursor && subDataType != dtPgVoid && subDataType != dtPgName &&
          subDataType != dtPgChar) {
        if (unknownAsString)
          length = 8191;
        else
          dataType = dtMemo;
      }
      if (dataType == dtString) {
        // A length of 255 stays a string; from 256 up it needs longStrings, and above 65535 it is
        // a memo regardless, with its length dropped.
        if (length > 65535) {
          dataType = dtMemo;
          length = 0;
        } else if (length >= 256 && !longStrings) {
          dataType = dtMemo;
        }
      }
      if (conn.FUseUnicode) {
        if (dataType == dtString)
          dataType = dtWideString;
        else if (dataType == dtExtString)
          dataType = dtExtWideString;
        else if (dataType == dtMemo)
          dataType = dtWideMemo;
        // The subtype follows, and step 5 accepts both the narrow and the wide string subtype.
        if (subDataType == dtString) subDataType = dtWideString;
      }
      break;
    }
    case dtInt64:
      if (!fmtBCD) dataType = dtFloat;
      break;
    case dtPgSingle: dataType = dtFloat; break;
    case dtMemo:
      if (conn.FUseUnicode) dataType = dtWideMemo;
      break;
    // With FBCDPrecision 14 and FBCDScale 4, numeric(10,2) adds up to 12 and becomes a currency,
    // while numeric(13,2) adds up to 15 and becomes dtFMTBCD.
    case dtPgNumeric:
    case dtPgNumeric2:
      // A numeric without a declared precision (length 0) holds any value: a currency of
      // 18 digits and 4 decimals would lose what does not fit.
      if (!fmtBCD)
        dataType = dtFloat;
      else if (conn.FBCDPrecision == 0 || length == 0 || Int64{length} + scale > Int64{conn.FBCDPrecision} ||
               Int64{scale} > Int64{conn.FBCDScale})
        dataType = dtFMTBCD;
      else
        dataType = dtCurrency;
      break;
    case dtPgOID: dataType = oidAsInt ? dtInt32 : dtPgLargeObject; break;
    case dtPgDate:
      if (!conn.FEnablePgTimeStamps) dataType = dtDate;
      break;
    case dtPgTime:
      if (!conn.FEnablePgTimeStamps) dataType = dtTime;
      break;
    case dtPgTimeStamp:
      if (!conn.FEnablePgTimeStamps) dataType = dtDateTime;
      break;
    // The zone is dropped from the storage type only; subDataType keeps it for DataTypeToOID.
    case dtPgTimeStampTZ: dataType = conn.FEnablePgTimeStamps ? dtPgTimeStamp : dtDateTime; break;
    case dtPgTimeTZ: dataType = conn.FEnablePgTimeStamps ? dtPgTime : dtTime; break;
    case dtPgJsonb: dataType = conn.FUseUnicode ? dtWideMemo : dtMemo; break;
    default: break;
  }

  // 4. Lengths fixed by the type.
  switch (subDataType) {
    // 36 characters of GUID text plus two braces.
    case dtGuid: length = 38; break;
    case dtPgVoid: length = 0; break;
    case dtPgName:
    case dtCursor: length = 63; break;
    case dtPgChar: length = 1; break;
    case dtPgNumeric:
    case dtPgNumeric2:
      // Without a declared precision the field still needs definite sizes, so 32 digits with 8
      // decimals are assumed.
      if (length == 0) {
        length = 32;
        scale = 8;
      }
      if (dataType == dtFMTBCD) {
        length = std::min(length, 32);
        // A numeric(3,5) has more decimals than digits, so its length is raised from 3 to 5 to
        // hold them.
        if (scale > length) {
          if (scale > 1000) {
            scale = 0;
          } else {
            scale = std::min(scale, 32);
            length = scale;
          }
        }
      } else if (dataType == dtCurrency) {
        length = std::min(length, 18);
        scale = std::min(scale, 4);
      } else if (dataType == dtFloat) {
        if (scale > 1000) scale = 0;
      }
      break;
    default: break;
  }

  // 5. Long strings live outside the record.
  if (!flatBuffers && length >= 32 &&
      (subDataType == dtString || subDataType == dtWideString ||
       (unknownAsString && (subDataType == dtUnknown || subDataType == dtFixedChar)))) {
    // The subtype test keeps numbers, bit strings and names that are read as text inside the
    // record, even at 32 characters or more.
    if (dataType == dtString)
      dataType = dtExtString;
    else if (dataType == dtWideString)
      dataType = dtExtWideString;
  }

  // 6. The record slot.
  size = static_cast<Cardinal>(FRecordSetClass->GetBufferSize(dataType, length));
}
