// The connection side a large object needs (IPgLargeObjectConnection), over a bare engine:
// connected while its channel is, inside a transaction while the server's last
// ReadyForQuery said so.
#pragma once

#include "KyVio.h"
#include "PgClasses.h"

class TPgEngineLargeObjectHost final : public IPgLargeObjectConnection {
public:
  explicit TPgEngineLargeObjectHost(TPgSQLProtocol30* protocol) : FProtocol(protocol) {}
  TPgSQLProtocol* GetProtocol() override { return FProtocol; }
  bool IsConnected() override { return FProtocol->Net()->Vio() && FProtocol->Net()->Vio()->GetConnected(); }
  bool IsInTransaction() override { return FProtocol->TxnStatus() != 'I'; }

private:
  TPgSQLProtocol30* FProtocol;
};
