// A driver connection for tests against the server before the PostgreSQL driver connection
// exists: its core connection logs in through the protocol engine (user, password and the
// server text as the database; host and port from the test environment).
#pragma once

#include "dbexp.h"

#include "PgError.h"
#include "PgSQLProtocol.h"
#include "PgTestConnect.h"

#include <memory>
#include <string>

class TEngineCore : public TKyConnection {
  RTL_CLASS(TEngineCore, TKyConnection)
  ~TEngineCore() override {
    Disconnect();
    FreeOwnedObjects();
  }
  void Connect(const UnicodeString& connectString) override {
    const std::string user = ToUtf8(FUsername), password = ToUtf8(FPassword), database = ToUtf8(FServer);
    TPgTestLogin login;
    login.User = user.c_str();
    login.Password = password.c_str();
    if (!database.empty()) login.Database = database.c_str();
    auto engine = std::make_unique<TPgSQLProtocol30>();
    PgConnect(*engine, login);
    FEngine = std::move(engine);
    FConnected = true;
    TKyConnection::Connect(connectString);
  }
  void Disconnect() override {
    if (!FConnected) return;
    FConnected = false;
    std::unique_ptr<TPgSQLProtocol30> engine = std::move(FEngine);
    engine->Disconnect();
  }
  TPgSQLProtocol30* Engine() const { return FEngine.get(); }

private:
  std::unique_ptr<TPgSQLProtocol30> FEngine;
};

class TEngineConnection : public TKySQLConnection {
  RTL_CLASS(TEngineConnection, TKySQLConnection)
  TEngineConnection() : TKySQLConnection(270) {}
  Word GetError(const std::exception& e) override {
    if (const auto* pg = dynamic_cast<const EPgError*>(&e)) SQLState = ToUtf8(pg->ErrorCode());
    return TKySQLConnection::GetError(e);
  }
  TEngineCore& Core() { return static_cast<TEngineCore&>(*GetCoreConnection()); }
  std::string SQLState;

protected:
  std::unique_ptr<TKyConnection> CreateConnection() override { return std::make_unique<TEngineCore>(); }
};
