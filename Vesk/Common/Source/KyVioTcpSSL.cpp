/*
 * Runs TLS over the TCP channel with an OpenSSL library that is loaded at run time and bound into
 * one process-wide table of function pointers. A channel starts as plain TCP. SetisSecure picks a
 * cached or newly built context, shakes hands and checks the server, and only then sets FisSecure,
 * which turns reads and writes over to SecureTransfer. FSslLock guards one channel's session,
 * while the loader lock and ContextLock guard the library and the contexts that channels share. On
 * unload the contexts must go before the table is cleared, because they are freed through it.
 */
#include "KyVioTcpSSL.h"

#include "RtlSystem.h"
#include "RtlUnits.h"

#include "RtlSocket.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

// OpenSSL is reached only through these opaque types and the prototypes bound below; no
// OpenSSL header is used, so the driver never links against it.
struct ssl_method_st;
struct dh_st;
struct bignum_st;
struct evp_md_st;
struct X509_VERIFY_PARAM_st;

namespace {

// Constants of the OpenSSL interface (stable across 1.0, 1.1 and 3).
constexpr int SSL_ERROR_SSL = 1;
constexpr int SSL_ERROR_WANT_READ = 2;
constexpr int SSL_ERROR_WANT_WRITE = 3;
constexpr int SSL_ERROR_SYSCALL = 5;
constexpr int SSL_ERROR_ZERO_RETURN = 6;
constexpr int SSL_VERIFY_NONE = 0;
constexpr int SSL_VERIFY_PEER = 1;
constexpr int SSL_FILETYPE_PEM = 1;
constexpr int SSL_CTRL_SET_TMP_DH = 3;
constexpr int SSL_CTRL_SET_TLSEXT_HOSTNAME = 55;
constexpr long TLSEXT_NAMETYPE_host_name = 0;
constexpr unsigned X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS = 0x4;
constexpr long X509_V_OK = 0;
constexpr int NID_md5 = 4;
constexpr int NID_sha1 = 64;
constexpr int NID_sha256 = 672;
constexpr int CRYPTO_LOCK = 1;

const char16_t* const kNotLinked = u"SSL function is not linked. You should update SSL client library.";

// Takes the place of a library function that could not be found. It is instantiated with the
// signature of the slot it fills, so a call through that slot compiles and runs as usual but ends
// in an exception instead of a jump through a null pointer.
template <typename R, typename... A>
R NotLinked(A...) {
  throw Exception(UnicodeString(kNotLinked));
}

// A slot is unusable in two states: null before the library is bound or after an unload, and
// pointing to NotLinked when the bound library lacks the name. Both answer false here, so optional
// functions can be tested without calling them.
template <typename R, typename... A>
bool Linked(R (*fn)(A...)) {
  return fn != nullptr && fn != &NotLinked<R, A...>;
}

// The bound entry points: the library's function or NotLinked.
struct TSSLApi {
  int (*SSL_write)(ssl_st*, const void*, int) = nullptr;
  int (*SSL_read)(ssl_st*, void*, int) = nullptr;
  int (*SSL_get_error)(const ssl_st*, int) = nullptr;
  void (*SSL_free)(ssl_st*) = nullptr;
  void (*SSL_load_error_strings)() = nullptr;
  const ssl_method_st* (*TLS_client_method)() = nullptr;
  int (*SSL_library_init)() = nullptr;
  int (*OPENSSL_init_ssl)(uint64_t, const void*) = nullptr;
  ssl_ctx_st* (*SSL_CTX_new)(const ssl_method_st*) = nullptr;
  int (*SSL_CTX_set_cipher_list)(ssl_ctx_st*, const char*) = nullptr;
  void (*SSL_CTX_free)(ssl_ctx_st*) = nullptr;
  ssl_st* (*SSL_new)(ssl_ctx_st*) = nullptr;
  int (*SSL_clear)(ssl_st*) = nullptr;
  int (*SSL_set_fd)(ssl_st*, int) = nullptr;
  void (*SSL_set_connect_state)(ssl_st*) = nullptr;
  int (*SSL_do_handshake)(ssl_st*) = nullptr;
  int (*SSL_shutdown)(ssl_st*) = nullptr;
  x509_st* (*SSL_get_peer_certificate)(const ssl_st*) = nullptr;
  void (*SSL_CTX_set_verify)(ssl_ctx_st*, int, void*) = nullptr;
  int (*SSL_CTX_load_verify_locations)(ssl_ctx_st*, const char*, const char*) = nullptr;
  int (*SSL_CTX_set_default_verify_paths)(ssl_ctx_st*) = nullptr;
  int (*SSL_CTX_use_certificate_file)(ssl_ctx_st*, const char*, int) = nullptr;
  int (*SSL_CTX_use_PrivateKey_file)(ssl_ctx_st*, const char*, int) = nullptr;
  int (*SSL_CTX_check_private_key)(const ssl_ctx_st*) = nullptr;
  long (*SSL_CTX_ctrl)(ssl_ctx_st*, int, long, void*) = nullptr;
  dh_st* (*DH_new)() = nullptr;
  void (*DH_free)(dh_st*) = nullptr;
  void (*OPENSSL_add_all_algorithms_noconf)() = nullptr;
  bignum_st* (*BN_bin2bn)(const unsigned char*, int, bignum_st*) = nullptr;
  void (*X509_free)(x509_st*) = nullptr;
  int (*X509_digest)(const x509_st*, const evp_md_st*, unsigned char*, unsigned int*) = nullptr;
  int (*X509_get_signature_nid)(const x509_st*) = nullptr;
  int (*OBJ_find_sigid_algs)(int, int*, int*) = nullptr;
  const char* (*OBJ_nid2sn)(int) = nullptr;
  const evp_md_st* (*EVP_get_digestbyname)(const char*) = nullptr;
  // Beyond the classic table: opaque-object setters, error texts, host checks, SNI,
  // random bytes and the locking hooks that 1.0 needs for threads.
  int (*DH_set0_pqg)(dh_st*, bignum_st*, bignum_st*, bignum_st*) = nullptr;
  void (*BN_free)(bignum_st*) = nullptr;
  unsigned long (*ERR_get_error)() = nullptr;
  void (*ERR_error_string_n)(unsigned long, char*, size_t) = nullptr;
  void (*ERR_clear_error)() = nullptr;
  long (*SSL_get_verify_result)(const ssl_st*) = nullptr;
  const char* (*X509_verify_cert_error_string)(long) = nullptr;
  X509_VERIFY_PARAM_st* (*SSL_get0_param)(ssl_st*) = nullptr;
  int (*X509_VERIFY_PARAM_set1_host)(X509_VERIFY_PARAM_st*, const char*, size_t) = nullptr;
  void (*X509_VERIFY_PARAM_set_hostflags)(X509_VERIFY_PARAM_st*, unsigned int) = nullptr;
  int (*X509_VERIFY_PARAM_set1_ip_asc)(X509_VERIFY_PARAM_st*, const char*) = nullptr;
  long (*SSL_ctrl)(ssl_st*, int, long, void*) = nullptr;
  int (*RAND_bytes)(unsigned char*, int) = nullptr;
  int (*CRYPTO_num_locks)() = nullptr;
  void (*CRYPTO_set_locking_callback)(void (*)(int, int, const char*, int)) = nullptr;
  void* (*CRYPTO_get_locking_callback)() = nullptr;
};

using TCtxPtr = std::unique_ptr<ssl_ctx_st, TSSLContextFree>;

// A context built for one set of TLS options. Stamp tells whether the files it read have
// changed since.
struct TCachedContext {
  // The cache key made by new_VioSSLConnectorFd: the five option texts, each ended by a zero byte,
  // then '1' or '0' for whether the server is checked.
  std::string Options;
  std::string Stamp;
  // Owned by the cache. Channels keep only a raw pointer, and each session made by SSL_new holds
  // its own reference to the context.
  TCtxPtr Ctx;
};

// SSLLoaderLock covers loading, unloading and the library names; ContextLock covers Contexts.
// UnloadSSLLibrary takes them in that order, so code that holds ContextLock must not go on to take
// SSLLoaderLock. Api is read without a lock once the library is loaded.
struct TSSLState {
  TCriticalSection SSLLoaderLock;
  TLibraryHandle hSSLLibrary;  // libssl; its dependency libcrypto answers the crypto names
#ifdef _WIN32
  TLibraryHandle hCryptoLibrary;  // a DLL answers only its own names: libcrypto apart
  std::string CryptoLibraryName;
#endif
  std::string SSLLibraryName;
  // Set by SetSSLLibraryName. When not empty it replaces the whole list of default names, so a
  // failure to load it is not followed by a try of the defaults.
  std::string OverrideName;
  // True when the library has no function for adding algorithms, as from OpenSSL 1.1 on, which
  // sets itself up. BuildContext then skips the explicit start-up calls.
  bool SSLSelfInitialized = false;
  std::atomic<bool> Loaded{false};
  std::atomic<bool> AlgorithmsAdded{false};
  std::atomic<bool> ErrorStringsLoaded{false};
  bool LockingInstalled = false;
  std::vector<std::mutex> Locks;  // 1.0 only
  TSSLApi Api;
  // Building a context reads and parses every certificate file: one per set of options
  // serves all connections of the process.
  std::mutex ContextLock;
  std::vector<TCachedContext> Contexts;
  std::atomic<Integer> ContextsBuilt{0};
};

// Process-wide and built on first use; the finalization releases the library.
TSSLState& State() {
  // A function-local static is built by the first caller, and the language makes other threads
  // wait until that is done, so no start-up order between units matters here.
  static TSSLState s;
  return s;
}

const TSSLApi& Api() { return State().Api; }

// Identifies the file's current contents well enough to notice a replaced or edited file.
#ifdef _WIN32
std::string FileStamp(const std::string& path) {
  struct _stat64 st{};
  if (path.empty() || ::_stat64(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_dev) + ':' + std::to_string(st.st_size) + ':' + std::to_string(st.st_mtime) + ':' +
         std::to_string(st.st_ctime);
}
#else
// Returns "-" for an empty path or a file that cannot be read by stat, so a file that appears or
// vanishes changes the stamp too. The inode number catches a file replaced by renaming another
// over it, even when size and time agree, and the nanoseconds tell apart two edits within one
// second.
std::string FileStamp(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
}
#endif

// The type of the slot decides the type of the cast, so the prototype in TSSLApi has to match the
// library's real one; the compiler cannot check it. The slot is never left null: it gets the
// address found or NotLinked.
template <typename R, typename... A>
void BindSSLFunction(const TLibraryHandle& lib, R (*&var)(A...), const char* name) {
  void* p = GetProcAddress(lib, name);
#ifdef _WIN32
  if (!p) p = GetProcAddress(State().hCryptoLibrary, name);
#endif
  var = p ? reinterpret_cast<R (*)(A...)>(p) : &NotLinked<R, A...>;
}

// For functions that were renamed between OpenSSL versions. The second name is looked up only when
// the first is missing, and both must have the same signature. When neither exists the slot ends
// up as NotLinked.
template <typename R, typename... A>
void BindWithFallBack(const TLibraryHandle& lib, R (*&var)(A...), const char* name, const char* fallBack) {
  BindSSLFunction(lib, var, name);
  if (!Linked(var)) BindSSLFunction(lib, var, fallBack);
}

// OpenSSL 1.0 calls this to take or release its lock number n. The CRYPTO_LOCK bit in mode means
// take; without it the lock is released. The file and line arguments are not needed and stay
// unnamed.
void LockingCallback(int mode, int n, const char*, int) {
  auto& locks = State().Locks;
  // A number outside the vector is ignored, which also covers the time when Locks is empty.
  if (n < 0 || static_cast<size_t>(n) >= locks.size()) return;
  if (mode & CRYPTO_LOCK)
    locks[static_cast<size_t>(n)].lock();
  else
    locks[static_cast<size_t>(n)].unlock();
}

// Fills the whole table from the loaded library. Missing names raise nothing here; they show up
// later, either through Linked or as the exception of NotLinked at the first call. The caller
// holds SSLLoaderLock and sets Loaded only after this returns.
void BindAll(TSSLState& s) {
  const TLibraryHandle& h = s.hSSLLibrary;
  TSSLApi& a = s.Api;
  BindSSLFunction(h, a.SSL_write, "SSL_write");
  BindSSLFunction(h, a.SSL_read, "SSL_read");
  BindSSLFunction(h, a.SSL_get_error, "SSL_get_error");
  BindSSLFunction(h, a.SSL_free, "SSL_free");
  BindSSLFunction(h, a.SSL_load_error_strings, "SSL_load_error_strings");
  BindWithFallBack(h, a.TLS_client_method, "TLS_client_method", "SSLv23_client_method");
  // Different signatures: the fall-back is kept in its own variable.
  BindSSLFunction(h, a.SSL_library_init, "SSL_library_init");
  // Found from 1.1 on, where SSL_library_init is no longer exported. BuildContext calls whichever
  // of the two is linked.
  BindSSLFunction(h, a.OPENSSL_init_ssl, "OPENSSL_init_ssl");
  BindSSLFunction(h, a.SSL_CTX_new, "SSL_CTX_new");
  BindSSLFunction(h, a.SSL_CTX_set_cipher_list, "SSL_CTX_set_cipher_list");
  BindSSLFunction(h, a.SSL_CTX_free, "SSL_CTX_free");
  BindSSLFunction(h, a.SSL_new, "SSL_new");
  BindSSLFunction(h, a.SSL_clear, "SSL_clear");
  BindSSLFunction(h, a.SSL_set_fd, "SSL_set_fd");
  BindSSLFunction(h, a.SSL_set_connect_state, "SSL_set_connect_state");
  BindSSLFunction(h, a.SSL_do_handshake, "SSL_do_handshake");
  BindSSLFunction(h, a.SSL_shutdown, "SSL_shutdown");
  // OpenSSL 3 exports only the second name. Both hand out a reference that the caller must free,
  // so TSSLCertificate can own the result of either.
  BindWithFallBack(h, a.SSL_get_peer_certificate, "SSL_get_peer_certificate", "SSL_get1_peer_certificate");
  BindSSLFunction(h, a.SSL_CTX_set_verify, "SSL_CTX_set_verify");
  BindSSLFunction(h, a.SSL_CTX_load_verify_locations, "SSL_CTX_load_verify_locations");
  BindSSLFunction(h, a.SSL_CTX_set_default_verify_paths, "SSL_CTX_set_default_verify_paths");
  BindSSLFunction(h, a.SSL_CTX_use_certificate_file, "SSL_CTX_use_certificate_file");
  BindSSLFunction(h, a.SSL_CTX_use_PrivateKey_file, "SSL_CTX_use_PrivateKey_file");
  BindSSLFunction(h, a.SSL_CTX_check_private_key, "SSL_CTX_check_private_key");
  BindSSLFunction(h, a.SSL_CTX_ctrl, "SSL_CTX_ctrl");
  BindSSLFunction(h, a.DH_new, "DH_new");
  BindSSLFunction(h, a.DH_free, "DH_free");
  BindWithFallBack(h, a.OPENSSL_add_all_algorithms_noconf, "OPENSSL_add_all_algorithms_noconf",
                   "OpenSSL_add_all_algorithms");
  // OpenSSL 1.1 and later export neither name, since they add their algorithms by themselves. The
  // missing function therefore serves as the sign that no explicit start-up is needed.
  if (!Linked(a.OPENSSL_add_all_algorithms_noconf)) s.SSLSelfInitialized = true;
  BindSSLFunction(h, a.BN_bin2bn, "BN_bin2bn");
  BindSSLFunction(h, a.X509_free, "X509_free");
  BindSSLFunction(h, a.X509_digest, "X509_digest");
  BindSSLFunction(h, a.X509_get_signature_nid, "X509_get_signature_nid");
  BindSSLFunction(h, a.OBJ_find_sigid_algs, "OBJ_find_sigid_algs");
  BindSSLFunction(h, a.OBJ_nid2sn, "OBJ_nid2sn");
  BindSSLFunction(h, a.EVP_get_digestbyname, "EVP_get_digestbyname");
  BindSSLFunction(h, a.DH_set0_pqg, "DH_set0_pqg");
  BindSSLFunction(h, a.BN_free, "BN_free");
  BindSSLFunction(h, a.ERR_get_error, "ERR_get_error");
  BindSSLFunction(h, a.ERR_error_string_n, "ERR_error_string_n");
  BindSSLFunction(h, a.ERR_clear_error, "ERR_clear_error");
  BindSSLFunction(h, a.SSL_get_verify_result, "SSL_get_verify_result");
  BindSSLFunction(h, a.X509_verify_cert_error_string, "X509_verify_cert_error_string");
  BindSSLFunction(h, a.SSL_get0_param, "SSL_get0_param");
  BindSSLFunction(h, a.X509_VERIFY_PARAM_set1_host, "X509_VERIFY_PARAM_set1_host");
  BindSSLFunction(h, a.X509_VERIFY_PARAM_set_hostflags, "X509_VERIFY_PARAM_set_hostflags");
  BindSSLFunction(h, a.X509_VERIFY_PARAM_set1_ip_asc, "X509_VERIFY_PARAM_set1_ip_asc");
  BindSSLFunction(h, a.SSL_ctrl, "SSL_ctrl");
  BindSSLFunction(h, a.RAND_bytes, "RAND_bytes");
  BindSSLFunction(h, a.CRYPTO_num_locks, "CRYPTO_num_locks");
  BindSSLFunction(h, a.CRYPTO_set_locking_callback, "CRYPTO_set_locking_callback");
  BindSSLFunction(h, a.CRYPTO_get_locking_callback, "CRYPTO_get_locking_callback");

  // 1.0 is thread-safe only with locking callbacks; 1.1 and later lock by themselves and
  // export none of these. Leave callbacks that the application installed alone.
  if (Linked(a.CRYPTO_num_locks) && Linked(a.CRYPTO_set_locking_callback) && Linked(a.CRYPTO_get_locking_callback) &&
      a.CRYPTO_get_locking_callback() == nullptr) {
    // The library says how many locks it needs. The vector must have its full size before the
    // callback is installed, because OpenSSL may use the callback from then on; a mutex cannot be
    // moved, so the vector cannot grow later either.
    int n = a.CRYPTO_num_locks();
    if (n > 0) {
      s.Locks = std::vector<std::mutex>(static_cast<size_t>(n));
      a.CRYPTO_set_locking_callback(&LockingCallback);
      // Remembered so that UnloadSSLLibrary removes only a callback that was installed here and
      // not one of the application.
      s.LockingInstalled = true;
    }
  }
}

#ifdef _WIN32
const char* const kLoadFailure =
    "OpenSSL client library couldn't be loaded. Please place libeay32.dll and ssleay32.dll (or libssl32.dll) to "
    "system folder (included to PATH) or to the folder with executable unit of main program.";

// Crypto and TLS library names in the order they are tried; an empty crypto name loads
// the TLS library alone (libssl32.dll, which answers both).
struct TSSLLibraryPair {
  const char* Crypto;
  const char* SSL;
};
#ifdef _WIN64
// Each row names two libraries that belong together. The loader goes down the rows and stops at
// the first one that loads completely, so the order decides which version wins on a machine that
// has several.
const TSSLLibraryPair kDefaultPairs[] = {{"libcrypto-1_1-x64.dll", "libssl-1_1-x64.dll"},
                                         {"libeay32.dll", "ssleay32.dll"},
                                         {"", "libssl32.dll"},
                                         {"libcrypto-3-x64.dll", "libssl-3-x64.dll"}};
#else
const TSSLLibraryPair kDefaultPairs[] = {{"libcrypto-1_1.dll", "libssl-1_1.dll"},
                                         {"libeay32.dll", "ssleay32.dll"},
                                         {"", "libssl32.dll"},
                                         {"libcrypto-3.dll", "libssl-3.dll"}};
#endif

// The crypto library beside a TLS library given by name: "libssl" becomes "libcrypto" in
// the file name; empty when the name has no "libssl".
std::string CryptoNameFor(const std::string& sslName) {
  // Only the file name is searched, so a folder called libssl keeps its name. For
  // "C:\ssl\libssl-3-x64.dll" the last separator is at 6, the search starts at 7 and finds
  // "libssl" there; the 6 letters are replaced and the result is "C:\ssl\libcrypto-3-x64.dll".
  const size_t slash = sslName.find_last_of("\\/");
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t at = sslName.find("libssl", base);
  if (at == std::string::npos) return {};
  return sslName.substr(0, at) + "libcrypto" + sslName.substr(at + 6);
}

// Tries the pairs in turn and binds the first that loads. On failure it returns quietly when
// silent is true, leaving Loaded false; otherwise it throws with the system's code of the last
// failed try. The caller holds SSLLoaderLock.
void InternalLoadSSLLibrary(bool silent) {
  TSSLState& s = State();
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!s.OverrideName.empty())
    pairs.emplace_back(CryptoNameFor(s.OverrideName), s.OverrideName);
  else
    for (const auto& p : kDefaultPairs) pairs.emplace_back(p.Crypto, p.SSL);
  DWORD lastError = 0;
  for (const auto& [crypto, ssl] : pairs) {
    s.CryptoLibraryName = crypto;
    s.SSLLibraryName = ssl;
    // libcrypto first, so that libssl finds the same one.
    s.hCryptoLibrary = crypto.empty() ? TLibraryHandle() : LoadLibrary(crypto);
    // A pair that names a crypto library is skipped as a whole when that library is missing. An
    // empty name is no failure: the TLS library is then tried alone.
    if (!crypto.empty() && !s.hCryptoLibrary) {
      // Read at once, before another system call can overwrite it.
      lastError = ::GetLastError();
      continue;
    }
    s.hSSLLibrary = LoadLibrary(ssl);
    if (s.hSSLLibrary) break;
    lastError = ::GetLastError();
    // Lets go of the crypto library whose partner did not load, so that it is not kept or mixed
    // with the TLS library of a later pair.
    s.hCryptoLibrary.Reset();
  }
  if (s.hSSLLibrary) {
    // Must come before BindAll, which sets the flag to true when the library turns out to start
    // itself.
    s.SSLSelfInitialized = false;
    BindAll(s);
    s.Loaded.store(true);
    return;
  }
  if (silent) return;
  throw EOSError(FromUtf8(kLoadFailure), static_cast<int>(lastError));
}
#else
const char* const kLoadFailure =
    "OpenSSL client library couldn't be loaded. Please place libssl.so file to system folder (included to "
    "LD_LIBRARY_PATH) or to the folder with executable unit of main program.";

// The unversioned name needs the development package; the versioned names are what the
// run-time packages install.
const char* const kDefaultNames[] = {"libssl.so", "libssl.so.3", "libssl.so.1.1", "libssl.so.1.0.2",
                                     "libssl.so.1.0.0", "libssl.so.10"};

// Tries the names in turn and binds the first library that loads. When none does, silent decides
// between a plain return with Loaded still false and an exception. The caller holds SSLLoaderLock.
void InternalLoadSSLLibrary(bool silent) {
  TSSLState& s = State();
  std::string firstError;
  std::vector<std::string> names;
  if (!s.OverrideName.empty())
    names.push_back(s.OverrideName);
  else
    names.assign(std::begin(kDefaultNames), std::end(kDefaultNames));
  for (const auto& name : names) {
    std::string err;
    s.SSLLibraryName = name;
    s.hSSLLibrary = LoadLibrary(name, &err);
    if (s.hSSLLibrary) break;
    // The message keeps the first failure, not the last: with the default list that is the one for
    // "libssl.so", the name that the message text speaks of.
    if (firstError.empty()) firstError = err;
  }
  if (s.hSSLLibrary) {
    s.SSLSelfInitialized = false;
    BindAll(s);
    // Set last, since SSLLibraryLoaded reads it without the lock and true has to mean that the
    // table is filled.
    s.Loaded.store(true);
    return;
  }
  if (silent) return;
  std::string msg = kLoadFailure;
  if (!firstError.empty()) msg += "\r\n" + firstError;
  throw EOSError(FromUtf8(msg), 0);
}
#endif

// 8-bit text for OpenSSL. File names and cipher lists go as UTF-8, the system's code page.
std::string ToSSLText(const UnicodeString& s) { return ToUtf8(s); }

// The reason OpenSSL left in its error queue, or empty. Empties the queue.
std::string SSLErrorQueueText() {
  const TSSLApi& a = Api();
  if (!Linked(a.ERR_get_error) || !Linked(a.ERR_error_string_n)) return {};
  std::string text;
  // ERR_get_error removes and returns the oldest entry and answers 0 when the queue is empty, so
  // the texts come out in the order they were raised, joined by "; ". The queue belongs to the
  // calling thread, so this has to run on the thread that made the failed call.
  for (unsigned long e = a.ERR_get_error(); e != 0; e = a.ERR_get_error()) {
    char buf[256] = {};
    a.ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// Called before a TLS call so that SSL_get_error, which looks at the queue, does not blame it for
// an older failure, and after calls whose failure is ignored on purpose.
void SSLClearErrors() {
  if (Linked(Api().ERR_clear_error)) Api().ERR_clear_error();
}

// Throws with the given text and, when the queue holds any, OpenSSL's own reasons after a colon.
// It must be called directly after the failed call, before anything clears the queue.
[[noreturn]] void RaiseSSL(const std::string& what) {
  std::string reason = SSLErrorQueueText();
  throw Exception(FromUtf8(reason.empty() ? what : what + ": " + reason));
}

// OpenSSL writes to the socket without MSG_NOSIGNAL; a peer that went away would raise
// SIGPIPE and end the process. Block it on this thread for the call and drop one that the
// call itself caused.
#ifdef _WIN32
// Windows raises no signal for a peer that went away.
class TSigPipeGuard {
public:
  TSigPipeGuard() = default;
  // Written out so that the type is not trivial: a guard that is declared and never used again
  // then draws no warning about an unused variable.
  ~TSigPipeGuard() {}
  TSigPipeGuard(const TSigPipeGuard&) = delete;
  TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;
};
#else
class TSigPipeGuard {
public:
  TSigPipeGuard() {
    sigemptyset(&FSet);
    sigaddset(&FSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was already pending before the call belongs to someone else. The destructor
    // leaves it in place, since it could not be told apart from one the call caused.
    FWasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &FSet, &FOld);
  }
  ~TSigPipeGuard() {
    // The system calls below may change errno, which code after the guard may still want to read;
    // it is put back at the end.
    int saved = errno;
    if (!FWasPending) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        // Takes the pending signal without waiting, as the time-out is zero. This has to happen
        // before the old mask is restored, because unblocking a signal that is still pending would
        // deliver it.
        sigtimedwait(&FSet, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
    errno = saved;
  }
  TSigPipeGuard(const TSigPipeGuard&) = delete;
  TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

private:
  sigset_t FSet;
  sigset_t FOld;
  bool FWasPending;
};
#endif

// 512-bit safe prime, generator 2.
const unsigned char kDH512P[64] = {
    0xF6, 0x7E, 0x55, 0x74, 0xE6, 0x90, 0x01, 0x64, 0xF9, 0x15, 0x62, 0x02, 0x08, 0xFA, 0xB6, 0xF4,
    0x9E, 0x5C, 0x7F, 0x98, 0x2F, 0x3E, 0xEC, 0xA1, 0x75, 0x92, 0x4A, 0xF5, 0xBF, 0x36, 0xC3, 0xC8,
    0xFF, 0x45, 0x8E, 0xB9, 0x11, 0xA5, 0x85, 0xE4, 0x83, 0x63, 0xA4, 0x1F, 0xE9, 0x8A, 0x12, 0x1C,
    0xF3, 0xD0, 0xE6, 0xD2, 0xA3, 0x5B, 0x93, 0x67, 0x6C, 0xF3, 0x1E, 0x98, 0xE8, 0x45, 0x46, 0x17};
const unsigned char kDH512G[1] = {0x02};

// Offers the fixed DH parameters when the loaded version can take them. Only a server
// uses them; versions with a minimum key size refuse them, which is fine.
void SetDH512Params(ssl_ctx_st* ctx) {
  const TSSLApi& a = Api();
  if (!Linked(a.DH_new) || !Linked(a.DH_free) || !Linked(a.BN_bin2bn) || !Linked(a.BN_free) ||
      !Linked(a.DH_set0_pqg) || !Linked(a.SSL_CTX_ctrl))
    return;
  // Ownership changes on the way: once DH_set0_pqg succeeds, p and g belong to dh and go with
  // DH_free. If it fails or one of the numbers is missing, they are still owned here and are freed
  // one by one.
  dh_st* dh = a.DH_new();
  if (!dh) return;
  bignum_st* p = a.BN_bin2bn(kDH512P, sizeof kDH512P, nullptr);
  bignum_st* g = a.BN_bin2bn(kDH512G, sizeof kDH512G, nullptr);
  if (p && g && a.DH_set0_pqg(dh, p, nullptr, g) == 1) {
    a.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_TMP_DH, 0, dh);  // copies; a refusal is ignored
  } else {
    if (p) a.BN_free(p);
    if (g) a.BN_free(g);
  }
  a.DH_free(dh);
  // Empties the queue of whatever a refusal left, so that it does not turn up as the reason of a
  // later failure.
  SSLClearErrors();
}

// True for a numeric IPv4 or IPv6 address. The buffer has the 16 bytes of an IPv6 address; its
// contents are not used. SetisSecure needs the answer because an address gets no server name
// indication and is checked by another OpenSSL call than a name.
bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The reason of a failed TLS call, for LastError, and the code to show with it.
void DescribeSSLFailure(int sslError, int savedErrno, bool closedLocally, UnicodeString& reason, Integer& code) {
  // A close from this side explains whatever the TLS call reported, so it comes before the other
  // causes.
  if (closedLocally) {
    code = kSocketConnAborted;
    reason = SysErrorMessage(kSocketConnAborted);
    return;
  }
  // Read before the cases are told apart, so the queue is emptied even when the system's error
  // code is the one reported.
  std::string queue = SSLErrorQueueText();
  // The system's code counts only where OpenSSL points to the socket: a system call failure, or a
  // want-read or want-write that the time-out caused. For other results errno may have nothing to
  // do with the failure, so the queue text or the bare SSL code is used.
  if ((sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) &&
      savedErrno != 0) {
    code = savedErrno;
    reason = SysErrorMessage(savedErrno);
  } else if (!queue.empty()) {
    code = sslError;
    reason = FromUtf8(queue);
  } else if (sslError == SSL_ERROR_SYSCALL) {
    code = sslError;
    reason = u"The server closed the connection unexpectedly";
  } else {
    code = sslError;
    reason = FromLatin1("SSL error " + std::to_string(sslError));
  }
}

}  // namespace

// ---- unit routines ----

void LoadSSLLibrary(bool silent) {
  // Loaded is tested under the lock, so of several threads that arrive together one loads and the
  // others find the work done. Calling it again after a success does nothing; after a failure it
  // tries again.
  TSSLState& s = State();
  TCriticalSectionGuard guard(s.SSLLoaderLock);
  if (!s.Loaded.load()) InternalLoadSSLLibrary(silent);
}

bool SSLLibraryLoaded() { return State().Loaded.load(); }

// Only stores the name; the next load uses it. A library that is already loaded stays in use until
// UnloadSSLLibrary. An empty name brings back the default list.
void SetSSLLibraryName(const std::string& name) {
  TSSLState& s = State();
  TCriticalSectionGuard guard(s.SSLLoaderLock);
  s.OverrideName = name;
}

std::string GetSSLLibraryName() {
  TSSLState& s = State();
  TCriticalSectionGuard guard(s.SSLLoaderLock);
  // The loader writes the name before each try, so after a failed load this is the last name
  // tried, not the name of a loaded library. After an unload it is empty.
  return s.SSLLibraryName;
}

// Takes things down in the reverse order of their use: first the callback, which points into
// Locks, then the contexts, then the locks and the table, and the library itself after them.
void UnloadSSLLibrary() {
  TSSLState& s = State();
  TCriticalSectionGuard guard(s.SSLLoaderLock);
  if (s.LockingInstalled && Linked(s.Api.CRYPTO_set_locking_callback)) s.Api.CRYPTO_set_locking_callback(nullptr);
  {
    std::lock_guard<std::mutex> lock(s.ContextLock);
    // Destroying a context calls SSL_CTX_free through the table. Once the table is cleared, the
    // deleter would find the function not linked and free nothing.
    s.Contexts.clear();
  }
  s.LockingInstalled = false;
  s.Locks.clear();
  s.Loaded.store(false);
  // Null slots make Linked answer false, so the deleters that test it skip their call instead of
  // jumping into a library that is gone.
  s.Api = TSSLApi{};
  s.hSSLLibrary.Reset();
  s.SSLLibraryName.clear();
#ifdef _WIN32
  s.hCryptoLibrary.Reset();
  s.CryptoLibraryName.clear();
#endif
  s.SSLSelfInitialized = false;
}

void KyVioTcpSSLFinalize() { UnloadSSLLibrary(); }

// Counts successful builds since the process started; a cache hit does not add to it, and an
// unload does not set it back.
Integer SSLContextsBuilt() { return State().ContextsBuilt.load(); }

// Computes the tls-server-end-point channel binding: the digest of the server's certificate, made
// with the hash function of the certificate's own signature. An empty certificate, or any step
// that fails, throws the same message.
TBytes TlsServerEndPointHash(const TSSLCertificate& cert) {
  const TSSLApi& a = Api();
  if (!cert) throw Exception(u"Authentication failed");
  int mdNid = 0;
  int pkNid = 0;
  // Splits the signature algorithm into digest and key type. A digest of 0 means that the
  // signature names no separate hash, in which case this binding is not defined.
  if (a.OBJ_find_sigid_algs(a.X509_get_signature_nid(cert.Get()), &mdNid, &pkNid) == 0 || mdNid == 0)
    throw Exception(u"Authentication failed");
  // The standard for this binding replaces MD5 and SHA-1 by SHA-256. A certificate signed with
  // SHA-1 thus gives a 32-byte result, while one signed with SHA-384 keeps its own digest and
  // gives 48 bytes.
  if (mdNid == NID_md5 || mdNid == NID_sha1) mdNid = NID_sha256;
  const char* name = a.OBJ_nid2sn(mdNid);
  const evp_md_st* md = name ? a.EVP_get_digestbyname(name) : nullptr;
  if (!md) throw Exception(u"Authentication failed");
  unsigned char buf[64];  // the largest digest OpenSSL makes
  unsigned int len = 0;
  if (a.X509_digest(cert.Get(), md, buf, &len) != 1 || len == 0 || len > sizeof buf)
    throw Exception(u"Authentication failed");
  return TBytes(buf, buf + len);
}

// Fills the buffer with count random bytes. It loads the library itself, so it works before any
// TLS channel exists, but it throws when the library cannot be loaded. A count of zero or less is
// a success that touches nothing.
bool SSLRandBytes(Byte* buffer, Integer count) {
  if (count <= 0) return true;
  LoadSSLLibrary(false);
  return Api().RAND_bytes(buffer, count) == 1;
}

// ---- TSSLCertificate ----

TSSLCertificate& TSSLCertificate::operator=(TSSLCertificate&& o) noexcept {
  // Without this test, assigning an object to itself would free the certificate and then lose it.
  if (this != &o) {
    Reset();
    FCert = o.FCert;
    o.FCert = nullptr;
  }
  return *this;
}

void TSSLCertificate::Reset() noexcept {
  // Linked is tested because NotLinked throws, and an exception leaving a noexcept function ends
  // the process. The two deleters below test it for the same reason.
  if (FCert && Linked(Api().X509_free)) Api().X509_free(FCert);
  FCert = nullptr;
}

// ---- TKyVioTcpSSL ----

void TSSLContextFree::operator()(ssl_ctx_st* p) const noexcept {
  if (p && Linked(Api().SSL_CTX_free)) Api().SSL_CTX_free(p);
}

void TKyVioTcpSSL::TSslFree::operator()(ssl_st* p) const noexcept {
  if (p && Linked(Api().SSL_free)) Api().SSL_free(p);
}

// Stores the file names and the cipher list without looking at them; they are read when
// SetisSecure needs a context. The library is loaded here, so a missing library shows up on
// construction, before any connect.
TKyVioTcpSSL::TKyVioTcpSSL(const UnicodeString& hostName, Integer port, const UnicodeString& SSL_key,
                           const UnicodeString& SSL_cert, const UnicodeString& SSL_ca,
                           const UnicodeString& SSL_capath, const UnicodeString& SSL_cipher, TIPVersion ipVersion)
    : TKyVioTcp(hostName, port, ipVersion),
      FSSL_key(SSL_key),
      FSSL_cert(SSL_cert),
      FSSL_ca(SSL_ca),
      FSSL_capath(SSL_capath),
      FSSL_cipher(SSL_cipher) {
  LoadSSLLibrary(false);
}

TKyVioTcpSSL::~TKyVioTcpSSL() {
  // Close runs here, while this class's overrides are still in force; in the base destructor a
  // virtual call would no longer reach them. An exception must not leave a destructor, so it is
  // dropped.
  try {
    Close();
  } catch (...) {
  }
  Fssl_arg.reset();
  FCtx = nullptr;
}

// A new connection starts in plain TCP. The old session belongs to the old socket, so it is
// dropped and FisSecure cleared first; SetisSecure asserts that the flag is false and has to be
// called again after the connect.
bool TKyVioTcpSSL::TryConnect() {
  {
    std::lock_guard<std::mutex> lock(FSslLock);
    FisSecure = false;
    Fssl_arg.reset();
  }
  return TKyVioTcp::TryConnect();
}

void TKyVioTcpSSL::BeforeClosing() {
  if (FisSecure.load()) {
    // A transfer or handshake on another thread holds FSslLock while it waits for the peer.
    // Waiting for it here would hang the close, so the TLS farewell is left out when the lock is
    // taken.
    std::unique_lock<std::mutex> lock(FSslLock, std::try_to_lock);
    TSdUse use(*this);
    if (lock.owns_lock() && Fssl_arg && use.Valid() && Linked(Api().SSL_shutdown)) {
      // Never wait here: a peer that does not read must not hold up the close.
#ifdef _WIN32
      u_long nonBlocking = 1;
      ::ioctlsocket(static_cast<SOCKET>(use.Fd()), FIONBIO, &nonBlocking);
      // Winsock has no such flag. With 0 the recv below is an ordinary one, which returns at once
      // because the socket was just made non-blocking.
      constexpr int MSG_DONTWAIT = 0;  // the socket does not block any more
#else
      int flags = ::fcntl(use.Fd(), F_GETFL, 0);
      if (flags >= 0) ::fcntl(use.Fd(), F_SETFL, flags | O_NONBLOCK);
#endif
      TSigPipeGuard sigpipe;
      // Called once: it sends our close-notify and does not wait for the peer's. Its result is not
      // used, since the socket is closed either way.
      Api().SSL_shutdown(Fssl_arg.get());
      SSLClearErrors();
      // Records nobody read (session tickets) would turn the close into a reset.
      char buf[4096];
      // Stops at the first recv that brings nothing, and after 16 rounds at the latest, so a peer
      // that keeps sending can hold up the close for at most 16 * 4096 = 65536 bytes.
      for (int i = 0; i < 16 && ::recv(use.Fd(), buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
      }
    }
  }
  TKyVioTcp::BeforeClosing();
}

// Sets FCtx to a context for this channel's options, from the cache when the options match and the
// files are unchanged, otherwise newly built. If the build throws, FCtx stays null and the cache
// keeps what it had.
void TKyVioTcpSSL::new_VioSSLConnectorFd() {
  TSSLState& s = State();
  FCtx = nullptr;
  const bool verify = ChecksServer();
  std::string options;
  for (const UnicodeString* text : {&FSSL_key, &FSSL_cert, &FSSL_ca, &FSSL_capath, &FSSL_cipher}) {
    options += ToSSLText(*text);
    // The zero byte keeps neighbouring texts apart: key "a" with certificate "bc" gives another
    // string than key "ab" with certificate "c", which would both be "abc" without it.
    options += '\0';
  }
  options += verify ? '1' : '0';
  const std::string keyFile = ToSSLText(FSSL_key.empty() ? FSSL_cert : FSSL_key);
  // Taken before the files are parsed. If one is changed while the context is being built, the
  // older stamp is stored with it, no longer matches at the next connect, and the context is built
  // again.
  const std::string stamp = FileStamp(ToSSLText(FSSL_cert)) + '/' + FileStamp(FSSL_cert.empty() ? "" : keyFile) + '/' +
                            FileStamp(ToSSLText(FSSL_ca)) + '/' + FileStamp(ToSSLText(FSSL_capath));

  // Held during the build as well, so that several channels connecting at once with the same
  // options build one context and the rest find it. Channels with other options wait meanwhile.
  std::lock_guard<std::mutex> lock(s.ContextLock);
  auto it = std::find_if(s.Contexts.begin(), s.Contexts.end(),
                         [&](const TCachedContext& c) { return c.Options == options; });
  if (it != s.Contexts.end() && it->Stamp == stamp) {
    FCtx = it->Ctx.get();
    return;
  }
  // A context that connections still use stays alive through their references.
  TCtxPtr ctx = BuildContext(verify);
  // Moving the owner into the cache below does not move the context, so this raw pointer stays
  // right.
  FCtx = ctx.get();
  if (it != s.Contexts.end()) {
    it->Stamp = stamp;
    it->Ctx = std::move(ctx);
  } else {
    s.Contexts.push_back({options, stamp, std::move(ctx)});
  }
  ++s.ContextsBuilt;
}

// Builds a context from the channel's options and hands it to the caller. Each step that fails
// throws, and the owning pointer then frees the half-built context. The caller holds ContextLock.
TCtxPtr TKyVioTcpSSL::BuildContext(bool verify) {
  TSSLState& s = State();
  const TSSLApi& a = s.Api;
  SSLClearErrors();

  if (!s.SSLSelfInitialized) {
    int r = Linked(a.SSL_library_init) ? a.SSL_library_init() : a.OPENSSL_init_ssl(0, nullptr);
    if (r == 0) throw Exception(u"SSL library initialization failed");
  }
  // exchange answers the old value, so only the first caller sees false and makes the call. The
  // same holds for the error texts below.
  if (!s.AlgorithmsAdded.exchange(true) && !s.SSLSelfInitialized) a.OPENSSL_add_all_algorithms_noconf();
  if (!s.ErrorStringsLoaded.exchange(true) && !s.SSLSelfInitialized) a.SSL_load_error_strings();

  const ssl_method_st* method = a.TLS_client_method();
  if (!method) RaiseSSL("Cannot create the SSL client method");
  TCtxPtr owned(a.SSL_CTX_new(method));
  if (!owned) RaiseSSL("Cannot create the SSL context");
  ssl_ctx_st* ctx = owned.get();

  // The trimmed copy only decides whether a list was given: a text of blanks counts as none and
  // leaves OpenSSL's default list in place. The list is handed over as it was written.
  UnicodeString trimmed = FSSL_cipher;
  while (!trimmed.empty() && trimmed.front() <= u' ') trimmed.erase(0, 1);
  while (!trimmed.empty() && trimmed.back() <= u' ') trimmed.pop_back();
  if (!trimmed.empty()) {
    std::string cipher = ToSSLText(FSSL_cipher);
    if (a.SSL_CTX_set_cipher_list(ctx, cipher.c_str()) != 1)
      RaiseSSL("The SSL cipher list '" + cipher + "' is not accepted");
  }

  const bool haveTrust = !FSSL_ca.empty() || !FSSL_capath.empty();
  a.SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

  if (!FSSL_cert.empty()) {
    std::string cert = ToSSLText(FSSL_cert);
    // Without a key file of its own, the key is expected in the certificate's PEM file.
    std::string key = ToSSLText(FSSL_key.empty() ? FSSL_cert : FSSL_key);
    if (a.SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) <= 0)
      RaiseSSL("Cannot load the SSL client certificate file '" + cert + "'");
    if (a.SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) <= 0)
      RaiseSSL("Cannot load the SSL client key file '" + key + "'");
    // Both files can be readable and still not belong together; finding this out here gives a
    // clearer message than a failed handshake.
    if (a.SSL_CTX_check_private_key(ctx) == 0)
      RaiseSSL("The SSL client key does not match the client certificate");
  }

  if (haveTrust) {
    // A configured CA that cannot be read is an error, never a silent switch to the
    // system's certificates.
    std::string ca = ToSSLText(FSSL_ca);
    std::string capath = ToSSLText(FSSL_capath);
    // OpenSSL takes a null pointer for the place that is not given, while an empty string would be
    // taken as a name. At least one of the two is set, since haveTrust is true.
    if (a.SSL_CTX_load_verify_locations(ctx, ca.empty() ? nullptr : ca.c_str(),
                                        capath.empty() ? nullptr : capath.c_str()) != 1)
      RaiseSSL("Cannot load the SSL CA certificates from '" + (ca.empty() ? capath : ca) + "'");
  } else if (verify && a.SSL_CTX_set_default_verify_paths(ctx) != 1) {
    // Only a checked server needs them: parsing the system's bundle costs more than the
    // rest of a connect.
    RaiseSSL("Cannot load the system's default SSL CA certificates");
  }

  SetDH512Params(ctx);
  return owned;
}

// Turns the connected plain channel into a TLS channel and can only be used in that direction. It
// returns once the handshake is finished and the server has passed the checks asked for; otherwise
// it throws, with the session dropped and FisSecure still false.
void TKyVioTcpSSL::SetisSecure(bool value) {
  KY_ASSERT(value);
  KY_ASSERT(!FisSecure.load());
  // Held for the whole handshake. BeforeClosing only tries this lock, so a close from another
  // thread is not kept waiting by a server that does not answer.
  std::lock_guard<std::mutex> lock(FSslLock);
  TSdUse use(*this);
  KY_ASSERT(use.Valid());
  const TSSLApi& a = Api();
  TSigPipeGuard sigpipe;

  new_VioSSLConnectorFd();
  try {
    Fssl_arg.reset(a.SSL_new(FCtx));
    KY_ASSERT_MSG(Fssl_arg != nullptr, "SSL_new failure");
    ssl_st* ssl = Fssl_arg.get();
    a.SSL_clear(ssl);
    a.SSL_set_fd(ssl, use.Fd());
    a.SSL_set_connect_state(ssl);

    // FExpectedHostName takes precedence when the name in the certificate differs from the one
    // used to connect. The same name goes into the server name indication and the host check.
    std::string host = ToUtf8(FExpectedHostName.empty() ? FHostName : FExpectedHostName);
    const bool ipHost = IsIPAddress(host);
    if (!ipHost && !host.empty() && Linked(a.SSL_ctrl)) {
      // Server name indication; only a courtesy to the server, so a refusal is ignored.
      a.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
      SSLClearErrors();
    }
    if (FVerifyHostName) {
      X509_VERIFY_PARAM_st* param = a.SSL_get0_param(ssl);
      if (!param) RaiseSSL("Cannot set up the SSL host name check");
      // A wildcard must then stand for a whole label: a certificate for "*.domain" can still
      // match, one for "db*.domain" cannot. It has to be set before the handshake, during which
      // the name is checked.
      a.X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // An address is compared with the address entries of the certificate and a name with its
      // name entries, so each needs its own call.
      int ok = ipHost ? a.X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                      : a.X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      if (ok != 1) RaiseSSL("Cannot set up the SSL host name check for '" + host + "'");
    }

    // Both the error queue and the socket's error code are cleared, so whatever is found after the
    // handshake comes from the handshake.
    SSLClearErrors();
    ClearSocketError();
    int r = a.SSL_do_handshake(ssl);
    // Saved before any further call can overwrite it. SSL_get_error comes next, because it needs
    // the error queue as the handshake left it.
    int savedErrno = SocketError();
    int e = a.SSL_get_error(ssl, r);
    if (r != 1) {
      std::string msg = "SSL_do_handshake = " + std::to_string(r) + "\r\nSSL_get_error(..., r2) = " +
                        std::to_string(e) + "\r\nr2 = " + std::to_string(r);
      std::string reason;
      // The most telling reason is taken first: a failed certificate check, together with the
      // queue's text, then a time-out, then the system's error, and last a connection that ended
      // without any error.
      long vr = Linked(a.SSL_get_verify_result) ? a.SSL_get_verify_result(ssl) : X509_V_OK;
      if (vr != X509_V_OK && Linked(a.X509_verify_cert_error_string)) {
        const char* t = a.X509_verify_cert_error_string(vr);
        reason = std::string("certificate verify failed: ") + (t ? t : "") + " (" + std::to_string(vr) + ")";
      }
      std::string queue = SSLErrorQueueText();
      if (!queue.empty()) reason += (reason.empty() ? "" : "; ") + queue;
      // The socket's time-out ends a handshake the server does not answer.
      if (reason.empty() && IsSocketTimeout(savedErrno))
        reason = "the TLS handshake timed out";
      if (reason.empty() && savedErrno != 0) reason = ToUtf8(SysErrorMessage(savedErrno));
      if (reason.empty() && e == SSL_ERROR_SYSCALL) reason = "the server closed the connection unexpectedly";
      if (!reason.empty()) msg += "\r\n" + reason;
      throw SocketException(FromUtf8(msg), e);
    }
    // A cipher suite without server authentication (an anonymous one that a cipher list let
    // in) ends the handshake with nothing verified: a checked server must show a certificate.
    if (ChecksServer() && !TSSLCertificate(a.SSL_get_peer_certificate(ssl))) {
      throw SocketException(u"SSL_do_handshake = 1\r\ncertificate verify failed: the server sent no certificate",
                            SSL_ERROR_SSL);
    }
  } catch (...) {
    // Without this a half-open session would be left behind for GetPeerCertificate and
    // BeforeClosing to find.
    Fssl_arg.reset();
    throw;
  }
  // Set only after the checks, because ReadNoWait and WriteNoWait look at this flag to choose
  // between the plain socket and TLS.
  FisSecure = true;
}

Integer TKyVioTcpSSL::ReadNoWait(void* buffer, Integer offset, Integer count) {
  if (!FisSecure.load()) return TKyVioTcp::ReadNoWait(buffer, offset, count);
  return SecureTransfer(false, static_cast<char*>(buffer) + offset, count);
}

Integer TKyVioTcpSSL::WriteNoWait(const void* buffer, Integer offset, Integer count) {
  if (!FisSecure.load()) return TKyVioTcp::WriteNoWait(buffer, offset, count);
  // The const is cast away only to share one routine with reading; on the write path the data goes
  // to SSL_write, which does not change it.
  return SecureTransfer(true, const_cast<char*>(static_cast<const char*>(buffer)) + offset, count);
}

// Does one read or write and returns the bytes moved, which may be fewer than count. A result of 0
// is an orderly end, a count of zero or less, or a failure; only the failure sets the error. The
// lock is needed because a session must not be used by two threads at once.
Integer TKyVioTcpSSL::SecureTransfer(bool write, char* data, Integer count) {
  std::lock_guard<std::mutex> lock(FSslLock);
  TSdUse use(*this);
  if (!use.Valid()) throw SocketException(u"Socket not connected", 0);
  // Comes before the test of count, so that an empty transfer does not leave an older error
  // standing.
  ClearError();
  if (count <= 0) return 0;
  const TSSLApi& a = Api();
  TSigPipeGuard sigpipe;
  // Want-read/write on a blocking socket is a record that carried no data (a ticket, a key
  // update); with EAGAIN it is the time-out, reported at once.
  const int retryCode = write ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ;
  int e = 0;
  int savedErrno = 0;
  // The limit keeps a stream of records without data from holding the caller forever. After ten
  // want-read results with no system error, the loop ends with e = 2 and savedErrno = 0, and an
  // empty queue then gives the reason "SSL error 2".
  for (int attempt = 0; attempt < 10; ++attempt) {
    SSLClearErrors();
    ClearSocketError();
    int n = write ? a.SSL_write(Fssl_arg.get(), data, count) : a.SSL_read(Fssl_arg.get(), data, count);
    savedErrno = SocketError();
    if (n > 0) return n;
    e = a.SSL_get_error(Fssl_arg.get(), n);
    // Only a read may end this way without an error. A write that meets the peer's close-notify
    // has not sent its data and is reported as a failure.
    if (!write && e == SSL_ERROR_ZERO_RETURN && !use.Closed()) return 0;  // close-notify: orderly end
    if (e == retryCode && !IsSocketTimeout(savedErrno) && !use.Closed()) continue;
    break;
  }
  UnicodeString reason;
  Integer code = 0;
  DescribeSSLFailure(e, savedErrno, use.Closed(), reason, code);
  SetError(SocketErrorText(write ? u"Error on data writing to the connection"
                                 : u"Error on data reading from the connection",
                           reason, code),
           code);
  return 0;
}

// Needs a session, so it can be called only after SetisSecure has succeeded. The returned object
// owns its own reference and stays valid after the channel is closed. It is empty when the server
// sent no certificate, which TlsServerEndPointHash answers with an exception.
TSSLCertificate TKyVioTcpSSL::GetPeerCertificate() {
  std::lock_guard<std::mutex> lock(FSslLock);
  KY_ASSERT_MSG(Fssl_arg != nullptr, "SSL_get_peer_certificate failure");
  return TSSLCertificate(Api().SSL_get_peer_certificate(Fssl_arg.get()));
}

TBytes TKyVioTcpSSL::GetPeerCertificateHash() { return TlsServerEndPointHash(GetPeerCertificate()); }

RTL_UNIT("KyVioTcpSSL", 242, nullptr, KyVioTcpSSLFinalize);
