// A program to start from a forked child, made ready before the fork.
//
// Between fork() and exec() a process that has threads may only make
// async-signal-safe calls: the child has one thread, and any lock another
// thread held at the fork stays held there for ever. setenv() allocates and
// takes glibc's environment lock, and building argv allocates too; a case
// whose recorder thread was inside AddressSanitizer's allocator at the fork
// left its child spinning in setenv() until ctest ended it. So the
// environment, the arguments and the program's path are all made here, in
// the parent, and the child only calls execve().
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace klangvik_test {

// The program's full path in this process's PATH, or "" where it is not
// there.
inline std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path && *path ? path : "/usr/bin:/bin";
  for (size_t from = 0; from <= dirs.size();) {
    const size_t colon = std::min(dirs.find(':', from), dirs.size());
    const std::string dir = dirs.substr(from, colon - from);
    const std::string candidate = dir + "/" + program;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    from = colon + 1;
  }
  return "";
}

class ChildExec {
 public:
  // The program (found on PATH unless it names a folder) and its arguments;
  // the environment starts as this process's.
  explicit ChildExec(std::vector<std::string> argv) : args_(std::move(argv)) {
    for (char** e = environ; e && *e; ++e) env_.emplace_back(*e);
  }

  ChildExec& Set(const std::string& name, const std::string& value) {
    Unset(name);
    env_.push_back(name + "=" + value);
    return *this;
  }

  ChildExec& Unset(const std::string& name) {
    const std::string prefix = name + "=";
    std::erase_if(env_, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    return *this;
  }

  // Before the fork: the arrays the child hands to execve(). Nothing may
  // change after this.
  void Prepare() {
    path_ = Find(args_.at(0));
    argv_.clear();
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    envp_.clear();
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }

  // In the child, after Prepare(): never returns. A program that cannot be
  // started ends the child with status 127, as a shell does.
  [[noreturn]] void Exec() const {
    execve(path_.c_str(), argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  static std::string Find(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const std::string found = FindOnPath(name);
    return found.empty() ? name : found;  // else execve() fails on it: status 127
  }

  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::string path_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace klangvik_test
