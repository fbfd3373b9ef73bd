#include "TestSupport.h"

#include "Ombrix.SystemInfo.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace kvtest {

namespace fs = std::filesystem;

TTempDir::TTempDir() {
  // mkdtemp replaces the six X characters in place, so the string's own buffer is passed; if it
  // fails, the constructor throws and there is no folder to remove.
  std::string pattern = (fs::temp_directory_path() / "kvcmd-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(FPath, ec);
}

std::string TTempDir::Write(const std::string& Name, const std::string& Bytes, bool Executable) const {
  std::string path = *this / Name;
  {
    // The inner scope closes the stream before chmod runs on the file; the check after the write
    // catches a failed open or write.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  if (Executable) ::chmod(path.c_str(), 0755);
  return path;
}

bool Exists(const std::string& Path) {
  struct stat st;
  return ::lstat(Path.c_str(), &st) == 0;
}

std::string ShellQuote(const std::string& Text) {
  std::string r = "'";
  for (char c : Text) {
    // Each quote ends the quoted run, adds an escaped quote and reopens the run, so it's becomes
    // 'it'\''s'.
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

std::string CatCommand(const TTempDir& Dir, const std::string& Bytes) {
  // The counter gives each call its own file, out1, out2 and so on, so earlier commands keep their
  // bytes.
  static int counter = 0;
  return "cat " + ShellQuote(Dir.Write("out" + std::to_string(++counter), Bytes));
}

TFakePkexec::TFakePkexec(int Refusal) : FOldPath(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin") {
  std::string refusal;
  // The refusal lines exit before the case statement, so with 126 or 127 no command is run at all.
  if (Refusal == 126) refusal = "echo 'Error executing command as another user: Request dismissed' >&2; exit 126\n";
  if (Refusal == 127) refusal = "echo 'Error executing command as another user: Not authorized' >&2; exit 127\n";
  // The folder is later put in front of the saved PATH, so the shell finds this script before any
  // real pkexec.
  FDir.Write("pkexec",
             "#!/bin/sh\n"
             "echo '[pkexec]'\n" +
                 refusal +
                 "case \"$*\" in dismiss) exit 126;; refuse) exit 127;; esac\n"
                 "exec \"$@\"\n",
             true);
  ::setenv("PATH", (FDir.Path() + ":" + FOldPath).c_str(), 1);
}

// PATH is restored in the body, before the FDir member's destructor deletes the folder.
TFakePkexec::~TFakePkexec() { ::setenv("PATH", FOldPath.c_str(), 1); }

// The initializers save the current values before the body overwrites them, and the destructor
// puts them back, so nested guards unwind in reverse order.
TSystemFacts::TSystemFacts(const std::string& Encoding, bool Root)
    : FEncoding(TOmbrixSystemInfo::FEncodingStr), FRoot(TOmbrixSystemInfo::FRunWithRootRights) {
  TOmbrixSystemInfo::FEncodingStr = Encoding;
  TOmbrixSystemInfo::FRunWithRootRights = Root;
}

TSystemFacts::~TSystemFacts() {
  TOmbrixSystemInfo::FEncodingStr = FEncoding;
  TOmbrixSystemInfo::FRunWithRootRights = FRoot;
}

bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit) {
  auto deadline = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Platform::Application.ProcessMessages();
    // Done is checked again after dispatching, so a condition met by a handled event returns
    // without waiting up to 50 ms.
    if (Done()) break;
    Platform::Application.WaitForEvents(50);
  }
  return true;
}

bool WaitForWorkers(std::chrono::milliseconds Limit) {
  return PumpUntil([] { return Platform::Application.LiveWorkerThreads() == 0; }, Limit);
}

bool BlockUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit) {
  auto deadline = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Nothing is dispatched here, so only another thread can make Done true.
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TOmbrixCmdLine::TCmdOptions OptionsFromBits(unsigned Bits) {
  using TOpt = TOmbrixCmdLine::TCmdOption;
  TOmbrixCmdLine::TCmdOptions o;
  for (TOpt opt : {TOpt::RunWithRootPrivileges, TOpt::CatchStdError, TOpt::TrimLine})
    if (Bits & (1u << static_cast<unsigned>(opt))) o += opt;
  return o;
}

}  // namespace kvtest
