// The reader the other server kind's writer creates. This system reads no catalog of that
// server: the reader only names its product and quotes names; every collection is empty.
#pragma once

#include "DbxMetaData.h"

class TDBXBrenlowOracleMetaDataReader : public TDBXBaseMetaDataReader {
  RTL_CLASS(TDBXBrenlowOracleMetaDataReader, TDBXBaseMetaDataReader)
  TDBXBrenlowOracleMetaDataReader() = default;

  UnicodeString GetProductName() const override { return u"Oracle"; }
};
