// Runs a program of the build with arguments and extra environment entries, and collects its
// exit code and output; for the pg tests of the command-line tools. Header-only, so test
// programs that do not link the test support library can use it too.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

struct TProgramOutcome {
  int ExitCode = -1;  // 128 + the signal when a signal ended it
  std::string Out;
  std::string Err;
};

inline std::string SlurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Passwords go in env ("NAME=value"), never on the command line.
inline TProgramOutcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env) {
  const std::string stem = ::testing::TempDir() + "/harlix-program." + std::to_string(getpid());
  const std::string outPath = stem + ".out", errPath = stem + ".err";

  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  TProgramOutcome o;
  if (rc != 0) {
    o.Err = "posix_spawn failed: " + std::to_string(rc);
    return o;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  o.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.Out = SlurpFile(outPath);
  o.Err = SlurpFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return o;
}
