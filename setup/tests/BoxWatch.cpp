// Test helper: runs a program, answers every message box it shows with OK and records the
// boxes and the program's exit code.
//
//   BoxWatch.exe LOG PROGRAM [ARGUMENTS...]
//
// LOG receives one line "<caption>: <text>" per box and a last line "exit <code>" (UTF-8);
// BoxWatch's own exit code is the program's.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

struct TSearch {
  DWORD ProcessId;
  HWND Found;
};

BOOL CALLBACK FindBox(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<TSearch*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  wchar_t cls[64] = {};
  GetClassNameW(hwnd, cls, 64);
  if (pid == search->ProcessId && std::wstring(cls) == L"#32770" && IsWindowVisible(hwnd)) {
    search->Found = hwnd;
    return FALSE;
  }
  return TRUE;
}

std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') { ++slashes; continue; }
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: BoxWatch LOG PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  FILE* log = _wfopen(argv[1], L"ab");
  if (!log) return 2;
  std::wstring line = Quote(argv[2]);
  for (int i = 3; i < argc; ++i) line += L" " + Quote(argv[i]);
  std::vector<wchar_t> buf(line.begin(), line.end());
  buf.push_back(0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Started in C:\ so that a path relative to the drive root lands in the test's drive.
  if (!CreateProcessW(argv[2], buf.data(), nullptr, nullptr, FALSE, 0, nullptr, L"C:\\", &si, &pi)) {
    fprintf(log, "cannot start: %lu\n", GetLastError());
    fclose(log);
    return 2;
  }
  for (;;) {
    DWORD wait = WaitForSingleObject(pi.hProcess, 50);
    TSearch search{pi.dwProcessId, nullptr};
    EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
    if (search.Found) {
      wchar_t caption[512] = {}, text[4096] = {};
      GetWindowTextW(search.Found, caption, 512);
      GetDlgItemTextW(search.Found, 0xFFFF, text, 4096);
      fprintf(log, "%s: %s\n", Utf8(caption).c_str(), Utf8(text).c_str());
      fflush(log);
      PostMessageW(search.Found, WM_COMMAND, IDOK, 0);
      for (int i = 0; i < 100 && IsWindow(search.Found) && IsWindowVisible(search.Found); ++i) Sleep(20);
      continue;
    }
    if (wait == WAIT_OBJECT_0) break;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  fprintf(log, "exit %lu\n", code);
  fclose(log);
  return static_cast<int>(code);
}
