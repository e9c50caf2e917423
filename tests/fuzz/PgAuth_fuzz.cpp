// Fuzz target for the login: the authentication requests a server sends and the SCRAM
// server messages. The first byte picks the road (and how finely the channel splits the
// bytes); the rest is what the server says.
//   road 0: the protocol 3.0 engine answers authentication requests over a channel that
//           serves the input (cleartext, crypt, MD5, SASL with SCRAM-SHA-256, unknown codes),
//           then reads on to BackendKeyData and ReadyForQuery as a connect does.
//   road 1: the SCRAM client alone: the input is a server-first-message, a zero byte and a
//           server-final-message; bits 3-4 of the first byte choose the channel binding.
// The client nonce is fixed ("fuzz") so that the seeds can hold a valid exchange. Any failure
// must come back as an exception of the system; a crash, a hang or a sanitizer report is a
// bug.
#include "FuzzVio.h"
#include "PgCrypt.h"
#include "PgSQLProtocol.h"
#include "RtlUnits.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

constexpr const char* FuzzNonce = "fuzz";
constexpr const char16_t* FuzzPassword = u"pw";

// A key derivation runs as many rounds as the server asks for: that is the protocol, not a
// hang, so inputs asking for more than 9999 rounds are not run.
bool AsksForManyIterations(std::string_view input) {
  for (std::size_t pos = input.find("i="); pos != std::string_view::npos; pos = input.find("i=", pos + 1)) {
    std::size_t digits = 0;
    while (pos + 2 + digits < input.size() && input[pos + 2 + digits] >= '0' && input[pos + 2 + digits] <= '9')
      ++digits;
    if (digits > 4) return true;
  }
  return false;
}

void RunEngine(const std::uint8_t* data, std::size_t size, Integer chunk) {
  TPgSQLProtocol30 engine;
  engine.Net()->SetVio(std::make_unique<TFuzzVio>(data, size, chunk));
  engine.SetUseUnicode(true);
  engine.SetScramClientNonce(FuzzNonce);
  engine.SetOnNotice([](TPgErrors& errors) {
    for (Integer i = 0; i < errors.Count(); ++i) (void)errors.GetError(i).Message().size();
  });
  try {
    engine.Authenticate(u"fuzzer", FuzzPassword);
    // What a connect reads after the login.
    engine.ProcessMessageQueue('K', false);
    engine.ProcessMessageQueue('Z', false);
    engine.Ping(true);
  } catch (const Exception&) {
    // every fault of the input must end here
  }
}

void RunScram(const std::uint8_t* data, std::size_t size, int bindingChoice) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view serverFirst = input.substr(0, cut);
  const std::string_view serverFinal = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  TScramChannelBinding binding = TScramChannelBinding::None;
  TBytes endPointHash;
  if (bindingChoice == 1) binding = TScramChannelBinding::ClientSupported;
  if (bindingChoice >= 2) {
    binding = TScramChannelBinding::TlsServerEndPoint;
    endPointHash.assign(32, 0xA5);
  }
  try {
    TPgScramClient scram("pw", binding, endPointHash, FuzzNonce);
    (void)scram.ClientFirstMessage();
    (void)scram.ClientFinalMessage(serverFirst);
    scram.VerifyServerFinal(serverFinal);
    // A repeated message is refused, never processed twice.
    scram.VerifyServerFinal(serverFinal);
  } catch (const Exception&) {
    // every fault of the input must end here
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitializeUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (!UnitsInitialized()) InitializeUnits();
  if (AsksForManyIterations(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  const int road = data[0] & 1;
  if (road == 0) {
    const Integer chunk = (data[0] >> 1) == 0 ? 65536 : (data[0] >> 1);
    RunEngine(data + 1, size - 1, chunk);
  } else {
    RunScram(data + 1, size - 1, (data[0] >> 3) & 3);
  }
  return 0;
}
