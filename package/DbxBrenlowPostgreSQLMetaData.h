// The unit that registers the package's metadata writer with the framework's writer registry
// under the driver name, from package load to unload.
#pragma once

namespace DbxBrenlowPostgreSQLMetaData {
void Initialization();
void Finalization();
}  // namespace DbxBrenlowPostgreSQLMetaData
