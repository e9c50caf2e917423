// Test stand-in for the assembly utilities: appends its command line (UTF-8) to "calls.log"
// in its own folder and exits with the number in "exitcode" there (0 without that file).
#include <windows.h>

#include <cstdio>
#include <string>

int wmain() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  dir.resize(dir.find_last_of(L'\\') + 1);
  const wchar_t* line = GetCommandLineW();
  int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(n > 0 ? n - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8.data(), n, nullptr, nullptr);
  if (FILE* log = _wfopen((dir + L"calls.log").c_str(), L"ab")) {
    fprintf(log, "%s\n", utf8.c_str());
    fclose(log);
  }
  int code = 0;
  if (FILE* f = _wfopen((dir + L"exitcode").c_str(), L"rb")) {
    if (fscanf(f, "%d", &code) != 1) code = 0;
    fclose(f);
  }
  return code;
}
