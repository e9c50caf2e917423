/*
 * Keeps the core property ids in one constant table and gives callers either all of it or the
 * single row for an id. The rows are compile-time data, so nothing has to be set up first and
 * concurrent readers need no lock. PropNotHandled does not consult the table: it is the failing
 * end of KY_PROP_UNKNOWN and only turns the id and source position into an assertion.
 */
#include "KyProps.h"

#include "RtlExcept.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace {

using T = TKyPropType;
using O = TKyPropOwner;

// Ascending by id; FindCorePropInfo relies on it.
constexpr TKyPropInfo kCoreProps[] = {
    {prConnectionTimeout, "prConnectionTimeout", T::Integer, O::Connection, false, 0, 0},
    {prAutoCommit, "prAutoCommit", T::Boolean, O::Connection, false, 0, 1},
    {prScanParams, "prScanParams", T::Boolean, O::Command, false, 1, 1},
    {prRowsAffected, "prRowsAffected", T::Integer, O::Command, true, 0, 0},
    {prUniDirectional, "prUniDirectional", T::Boolean, O::RecordSet, false, 0, 0},
    {prFetchRows, "prFetchRows", T::Integer, O::RecordSet, false, 0, 25},
    {prFetchAll, "prFetchAll", T::Boolean, O::RecordSet, false, 0, 1},
    {prLongStrings, "prLongStrings", T::Boolean, O::RecordSet, false, 1, 1},
    {prFlatBuffers, "prFlatBuffers", T::Boolean, O::RecordSet, false, 1, 1},
    {prDisableParamScan, "prDisableParamScan", T::Boolean, O::Command, false, 0, 0},
    {prIsolationLevel, "prIsolationLevel", T::Integer, O::Transaction, false, ilReadCommitted,
     ilReadCommitted},
    {prDatabase, "prDatabase", T::String, O::Connection, false, 0, 0},
    {prPort, "prPort", T::Integer, O::Connection, false, 0, 0},
    {prMaxStringSize, "prMaxStringSize", T::Integer, O::Connection, false, 0, 0},
    {prEnableFMTBCD, "prEnableFMTBCD", T::Boolean, O::Connection, false, 0, 0},
    {prLastInsertId, "prLastInsertId", T::Int64, O::Connection, false, 0, 0},
    {prExtendedFieldsInfo, "prExtendedFieldsInfo", T::Boolean, O::RecordSet, false, 0, 0},
    {prMultipleConnections, "prMultipleConnections", T::Boolean, O::Connection, true, 0, 0},
    {prUuidWithBraces, "prUuidWithBraces", T::Boolean, O::Connection, false, 1, 1},
    {prUseSSL, "prUseSSL", T::Boolean, O::Connection, false, 0, 0},
    {prSSLCA, "prSSLCA", T::String, O::Connection, false, 0, 0},
    {prSSLCert, "prSSLCert", T::String, O::Connection, false, 0, 0},
    {prSSLKey, "prSSLKey", T::String, O::Connection, false, 0, 0},
    {prSSLCipher, "prSSLCipher", T::String, O::Connection, false, 0, 0},
    {prSSLIgnoreServerCertificateValidity, "prSSLIgnoreServerCertificateValidity", T::Boolean,
     O::Connection, false, 0, 0},
    {prSSLIgnoreServerCertificateConstraints, "prSSLIgnoreServerCertificateConstraints", T::Boolean,
     O::Connection, false, 0, 0},
    {prSSLTrustServerCertificate, "prSSLTrustServerCertificate", T::Boolean, O::Connection, false,
     0, 0},
    {prSSLIgnoreServerCertificateInsecurity, "prSSLIgnoreServerCertificateInsecurity", T::Boolean,
     O::Connection, false, 0, 0},
    {prIPVersion, "prIPVersion", T::Integer, O::Connection, true, 0, 0},
    {prUseUnicode, "prUseUnicode", T::Boolean, O::Connection, true, 0, 0},
    {prBatchIters, "prBatchIters", T::Integer, O::Command, false, 1, 1},
    {prBatchOffset, "prBatchOffset", T::Integer, O::Command, false, 0, 0},
};

}  // namespace

const TKyPropInfo* CorePropInfos(Integer& count) noexcept {
  // The count comes from the array itself, so a new row is included without a second edit. The
  // rows have static storage: callers must not free them.
  count = static_cast<Integer>(std::size(kCoreProps));
  return kCoreProps;
}

const TKyPropInfo* FindCorePropInfo(Integer id) noexcept {
  const auto* end = std::end(kCoreProps);
  // lower_bound stops at the first row whose id is not below the one sought, so a hit still has to
  // be confirmed. Id 6 stops at the row of id 7 and gives nullptr; id 95 runs to the end, which is
  // why end is tested before the row is read.
  const auto* it = std::lower_bound(std::begin(kCoreProps), end, id,
                                    [](const TKyPropInfo& p, Integer v) { return p.Id < v; });
  return it != end && it->Id == id ? it : nullptr;
}

void PropNotHandled(Integer prop, const char* file, int line) {
  // The declaration promises noreturn, so this call must not come back. The message is plain
  // decimal text, for example "1001".
  AssertFailedW(FromLatin1(std::to_string(prop)), file, line);
}
