// Helpers shared by the command-line and event-loop tests: private folders,
// a stand-in pkexec, and the UI thread's wait loop with a deadline so that a
// hang fails the test instead of blocking the run.
#pragma once

#include "Application.h"
#include "Ombrix.CmdLine.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kvtest {

using namespace std::chrono_literals;

// A fresh folder under /tmp, removed with its content on destruction.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }
  // Writes Bytes into the file Name and answers its path.
  std::string Write(const std::string& Name, const std::string& Bytes, bool Executable = false) const;

private:
  std::string FPath;
};

bool Exists(const std::string& Path);

// The text between single quotes, safe for any shell command the tests build.
std::string ShellQuote(const std::string& Text);

// A "cat" command line that writes Bytes, byte for byte, into the output.
std::string CatCommand(const TTempDir& Dir, const std::string& Bytes);

// Puts a stand-in "pkexec" first on PATH for the life of the object. It
// prints "[pkexec]", then runs its arguments; given the single word "dismiss"
// or "refuse" it exits 126 or 127 instead, as the real one does when the
// dialog is dismissed or the user is not authorised. With a Refusal of 126
// or 127 it refuses every command so, with the real one's complaint on its
// error stream.
class TFakePkexec {
public:
  explicit TFakePkexec(int Refusal = 0);
  ~TFakePkexec();
  TFakePkexec(const TFakePkexec&) = delete;
  TFakePkexec& operator=(const TFakePkexec&) = delete;

private:
  TTempDir FDir;
  std::string FOldPath;
};

// Sets the process-wide system facts the runners read, restoring them after.
class TSystemFacts {
public:
  TSystemFacts(const std::string& Encoding, bool Root);
  ~TSystemFacts();
  TSystemFacts(const TSystemFacts&) = delete;
  TSystemFacts& operator=(const TSystemFacts&) = delete;

private:
  std::string FEncoding;
  bool FRoot;
};

// The installer's wait loop (process events, wait up to 50 ms for the next)
// until Done answers true or Limit has passed; answers Done().
bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit = 30s);

// Pumps until no worker thread started through TThread is left.
bool WaitForWorkers(std::chrono::milliseconds Limit = 30s);

// The option set whose bits are Bits (1 root privileges, 2 catch the error
// stream, 4 trim), for tables that go through every combination.
TOmbrixCmdLine::TCmdOptions OptionsFromBits(unsigned Bits);

// Blocks the calling thread, without processing anything, until Done answers
// true or Limit has passed; answers Done().
bool BlockUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit = 30s);

}  // namespace kvtest
