#include "Ombrix.CmdLine.h"

#include "Application.h"
#include "Ombrix.SystemInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sys/wait.h>

using Platform::Format;
using Platform::TStringList;
using namespace OmbrixCmdLine;

namespace {

using TOption = TOmbrixCmdLine::TCmdOption;

// Closes the pipe on every way out of a reading loop; pclose waits for the
// shell, so nothing is left running behind a failed read.
class TPipe {
public:
  explicit TPipe(const std::string& CommandLine) : FFile(::popen(CommandLine.c_str(), "re")) {
    if (!FFile)
      throw EOmbrixCmdLine("Cannot start the shell for command " + CommandLine + ": " + std::strerror(errno));
  }
  ~TPipe() { Close(); }
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;

  bool ReadPiece(char* Buffer) { return std::fgets(Buffer, static_cast<int>(TOmbrixCmdLine::ReadBufferSize), FFile) != nullptr; }
  int Close() {
    if (!FFile) return -1;
    int status = ::pclose(FFile);
    FFile = nullptr;
    return status;
  }

private:
  std::FILE* FFile;
};

void CheckEncoding() {
  if (!TOmbrixCmdLine::IsValidEncoding(TOmbrixSystemInfo::FEncodingStr))
    throw EOmbrixCmdLine(Format(rsInvalidSystemEncoding, {TOmbrixSystemInfo::FEncodingStr}));
}

// "pkexec " goes in front only when elevation is asked for and missing.
bool PutsPkexecInFront(TOmbrixCmdLine::TCmdOptions Options) {
  return Options.Contains(TOption::RunWithRootPrivileges) && !TOmbrixSystemInfo::FRunWithRootRights;
}

bool IsErrorLine(const std::string& Line) { return Line.compare(0, 3, "E: ") == 0; }

// The one wording of a shell's exit code, for both kinds of runner. pkexec
// answers 126 when its dialog was dismissed and 127 when polkit said no (or
// it failed otherwise); the command then never ran.
std::string ExitCodeMessage(int Code, bool ThroughPkexec) {
  std::string message = "Command ended with exit code " + std::to_string(Code);
  if (ThroughPkexec && Code == 126) message += ": the authentication dialog was dismissed";
  if (ThroughPkexec && Code == 127) message += ": not authorised, or pkexec failed";
  return message;
}

bool IsPkexecRefusal(int Status) {
  return Status != -1 && WIFEXITED(Status) && (WEXITSTATUS(Status) == 126 || WEXITSTATUS(Status) == 127);
}

// Reads the output piece by piece and hands each decoded line to Deliver.
// Returns false when the application started terminating; raises on an
// "E: " line after it was delivered. Otherwise the shell's status counts
// only where the runner elevated the run: a refused or dismissed pkexec
// prints nothing that the "E: " rule sees, yet the command never ran, and a
// caller must not carry on as if it had.
template <typename TDeliver>
bool ReadLinesSynch(const std::string& CommandLine, TOmbrixCmdLine::TCmdOptions Options, TDeliver Deliver) {
  const bool throughPkexec = PutsPkexecInFront(Options);
  TPipe pipe(CommandLine);
  char buffer[TOmbrixCmdLine::ReadBufferSize];
  while (pipe.ReadPiece(buffer)) {
    if (TOmbrixCmdLine::AppIsTerminated()) return false;
    std::string line = TOmbrixCmdLine::DecodeOutputLine(buffer, sizeof buffer, TOmbrixSystemInfo::FEncodingStr);
    if (Options.Contains(TOption::TrimLine)) line = Platform::Trim(line);
    Deliver(line);
    if (IsErrorLine(line)) {
      pipe.Close();
      throw EOmbrixCmdLine(Format(rsCommandFailed, {CommandLine, line.substr(3)}));
    }
  }
  const int status = pipe.Close();
  if (throughPkexec && IsPkexecRefusal(status)) throw EOmbrixCmdLine(ExitCodeMessage(WEXITSTATUS(status), true));
  return true;
}

std::string QuotedScript(const std::string& BashFile) {
  if (!Platform::FileExists(BashFile)) throw EOmbrixCmdLine(Format(rsFileNotFound, {BashFile}));
  return TOmbrixCmdLine::QuotePath(BashFile);
}

}  // namespace

bool TOmbrixCmdLine::AppIsTerminated() { return Platform::Application.Terminated(); }

bool TOmbrixCmdLine::StartCommand(const std::string& Command, bool RunWithRootPrivileges) {
  std::string line = (RunWithRootPrivileges && !TOmbrixSystemInfo::FRunWithRootRights) ? "pkexec " + Command : Command;
  return std::system(line.c_str()) == 0;
}

bool TOmbrixCmdLine::IsValidEncoding(const std::string& EncodingName) {
  return EncodingName.empty() || Platform::SameText(EncodingName, "UTF-8") ||
         Platform::SameText(EncodingName, "ISO-8859-1") || Platform::SameText(EncodingName, "Latin-1");
}

std::string TOmbrixCmdLine::DecodeOutputLine(const char* Buffer, std::size_t Size, const std::string& EncodingName) {
  std::size_t len = ::strnlen(Buffer, Size);
  if (!EncodingName.empty() && IsValidEncoding(EncodingName)) {
    // The process code page is UTF-8, so the Latin-1 names decode as UTF-8
    // too. Bytes that are not UTF-8 become U+FFFD here, once, so that no
    // invalid text ever reaches the window.
    return Platform::ValidUTF8({Buffer, len});
  }
  std::string r(Buffer, len);
  for (char& c : r)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  return r;
}

std::string TOmbrixCmdLine::BuildCommandLine(const std::string& Command, TCmdOptions Options) {
  std::string line;
  if (PutsPkexecInFront(Options)) line = "pkexec ";
  line += Command;
  if (Options.Contains(TOption::CatchStdError)) line += " 2>&1";
  return line;
}

std::string TOmbrixCmdLine::QuotePath(const std::string& Path) {
  std::string r = "\"";
  for (char c : Path) {
    if (c == '"' || c == '$' || c == '`' || c == '\\') r += '\\';
    r += c;
  }
  r += '"';
  return r;
}

std::unique_ptr<TStringList> TOmbrixCmdLine::ExecuteCommandLineSynch(const std::string& Command, TCmdOptions Options) {
  CheckEncoding();
  auto list = std::make_unique<TStringList>();
  ReadLinesSynch(BuildCommandLine(Command, Options), Options, [&](const std::string& line) { list->Add(line); });
  return list;
}

bool TOmbrixCmdLine::ExecuteCommandLineSynch(const std::string& Command, const TOnNewLine& OnNewLine, TCmdOptions Options) {
  CheckEncoding();
  std::string commandLine = BuildCommandLine(Command, Options);
  if (OnNewLine) OnNewLine(true, commandLine);
  return ReadLinesSynch(commandLine, Options, [&](const std::string& line) {
    if (OnNewLine) OnNewLine(false, line);
  });
}

std::unique_ptr<TStringList> TOmbrixCmdLine::ExecuteBashFileSynch(const std::string& BashFile, TCmdOptions Options) {
  return ExecuteCommandLineSynch(QuotedScript(BashFile), Options);
}

bool TOmbrixCmdLine::ExecuteBashFileSynch(const std::string& BashFile, const TOnNewLine& OnNewLine, TCmdOptions Options) {
  return ExecuteCommandLineSynch(QuotedScript(BashFile), OnNewLine, Options);
}

// ---- asynchronous runners -------------------------------------------------

namespace {

// What one run shares between the starting call and its reader thread.
struct TAsynchRun {
  std::string Cmd;
  bool ThroughPkexec = false;
  TOmbrixCmdLine::TOnNewLine OnNewLine;
  TOmbrixCmdLine::TOnCommandTerminated OnCommandTerminated;
};

// A command may fail without an "E: " line (a refused pkexec, a tar that
// cannot read its archive); the shell's status tells. -1 means the status
// could not be read at all, which says nothing about the command.
bool ExitStatusFailure(int Status, bool ThroughPkexec, std::string& Message) {
  if (Status == -1) return false;
  if (WIFEXITED(Status)) {
    int code = WEXITSTATUS(Status);
    if (code == 0) return false;
    Message = ExitCodeMessage(code, ThroughPkexec);
    return true;
  }
  if (WIFSIGNALED(Status)) {
    Message = "Command ended by signal " + std::to_string(WTERMSIG(Status));
    return true;
  }
  return false;
}

// Every way out of a run but the terminated flag ends in the end callback,
// whatever was raised and by whom: a run that ended without a word would
// leave its caller waiting for good.
void ReadAsynch(const TAsynchRun& Run) {
  using Platform::TThread;
  std::exception_ptr failure;
  try {
    bool passed = true;
    std::string lastError;
    TPipe pipe(Run.Cmd);
    char buffer[TOmbrixCmdLine::ReadBufferSize];
    while (pipe.ReadPiece(buffer)) {
      if (TOmbrixCmdLine::AppIsTerminated()) return;  // the pipe closes on the way out
      std::string line = TOmbrixCmdLine::DecodeOutputLine(buffer, sizeof buffer, TOmbrixSystemInfo::FEncodingStr);
      if (Run.OnNewLine) TThread::Synchronize([&] { Run.OnNewLine(false, line); });
      if (IsErrorLine(line)) {
        lastError = line.substr(3);
        passed = false;
      }
    }
    int status = pipe.Close();
    if (passed && ExitStatusFailure(status, Run.ThroughPkexec, lastError)) passed = false;
    if (Run.OnCommandTerminated) TThread::Synchronize([&] { Run.OnCommandTerminated(passed, lastError); });
    return;
  } catch (...) {
    // The pipe was closed while the exception left its scope.
    failure = std::current_exception();
  }
  if (!Run.OnCommandTerminated) return;
  try {
    const std::string message = Platform::ExceptionMessage(failure);
    TThread::Synchronize([&] { Run.OnCommandTerminated(false, message); });
  } catch (...) {
    // The failure report failed too: nobody is left to tell.
  }
}

}  // namespace

void TOmbrixCmdLine::ExecuteCommandLineAsynch(const std::string& Command, TOnNewLine OnNewLine,
                                              TOnCommandTerminated OnCommandTerminated, TCmdOptions Options) {
  auto run = std::make_shared<TAsynchRun>();
  run->OnNewLine = std::move(OnNewLine);
  run->OnCommandTerminated = std::move(OnCommandTerminated);
  CheckEncoding();
  run->Cmd = BuildCommandLine(Command, Options);
  run->ThroughPkexec = PutsPkexecInFront(Options);
  if (run->OnNewLine) run->OnNewLine(true, run->Cmd);
  Platform::TThread::CreateAnonymousThread([run = std::move(run)] { ReadAsynch(*run); }).Start();
}

void TOmbrixCmdLine::ExecuteBashFileAsynch(const std::string& BashFile, TOnNewLine OnNewLine,
                                           TOnCommandTerminated OnCommandTerminated, TCmdOptions Options) {
  ExecuteCommandLineAsynch(QuotedScript(BashFile), std::move(OnNewLine), std::move(OnCommandTerminated), Options);
}
