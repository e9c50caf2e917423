// What the scripted driver library (FlatApiPeer.cpp) records; reached through its export
// FlatPeer_State.
#pragma once

#include "DbxDynalink.h"

#include <string>
#include <vector>

// Counts calls and keeps the texts and parameters passed along in plain fields, so a test can
// compare them after the calls it made.
struct TFlatPeerState {
  int GetDriverCalls = 0;
  int DriverCloses = 0;
  int ConnectionCloses = 0;
  std::vector<std::u16string> LoaderNames, LoaderValues;
  std::vector<std::u16string> ConnectNames, ConnectValues;
  std::u16string LastError;
  std::u16string CommandType;
  std::u16string PreparedSql;
  // Starts at -1, so a recorded count of 0 differs from none.
  Integer PreparedCount = -1;
  struct TParameter {
    Integer Direction = 0;
    Integer Type = 0;
    bool Null = true;
    std::u16string Value;
  };
  std::vector<TParameter> Parameters;
  int Executions = 0;
};
