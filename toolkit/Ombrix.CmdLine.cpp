#include "Ombrix.CmdLine.h"

#include "Application.h"
#include "Ombrix.SystemInfo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <initializer_list>
#include <mutex>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

using Platform::Format;
using Platform::TStringList;
using namespace OmbrixCmdLine;

namespace {

using TOption = TOmbrixCmdLine::TCmdOption;

// The asynchronous runs without root rights that still run, each the
// process group of its shell, so that StopRunsWithoutRootRights can end
// the shell with whatever it started. Once stopped, none starts any more:
// a run that a worker thread starts while the program closes would outlive
// it. Never destroyed: reader threads may still end runs during exit.
struct TUserRuns {
  std::mutex Lock;
  std::set<pid_t> Groups;
  bool Stopped = false;
};
TUserRuns& UserRuns() {
  static TUserRuns* runs = new TUserRuns;
  return *runs;
}

// How a shell starts. AsCaller: in the caller's state (the synchronous runs
// without root rights, which end before their caller goes on). OwnGroup: a
// run without root rights on a reader thread, which may still go on when
// the program ends: a process group of its own that can be stopped whole,
// reading nothing of the caller's terminal. Elevated: see below.
enum class TStart { AsCaller, OwnGroup, Elevated };

// The runners' own popen: "/bin/sh -c LINE" with its standard output in a
// pipe, standard error inherited, and the wait status that pclose would
// give. popen cannot change anything in the child, and a run with root
// rights must not start in the caller's state: pkexec hands the caller's
// umask on to root, a child in the caller's process group dies of the
// Ctrl+C that the caller itself waits out, and root must not read the
// caller's terminal. Such a run starts with umask 022 in a session of its
// own, with /dev/null as its input; setsid rather than setpgid, because
// pkexec's textual agent in a background group of the same terminal would
// stop for good on SIGTTIN, while without a terminal it fails at once.
class TShell {
public:
  // Without Capture the shell writes to the caller's standard output and
  // ReadPiece finds nothing.
  TShell(const std::string& CommandLine, TStart Start, bool Capture) {
    std::unique_lock<std::mutex> runs;
    if (Start == TStart::OwnGroup) {
      runs = std::unique_lock<std::mutex>(UserRuns().Lock);
      if (UserRuns().Stopped)
        throw EOmbrixCmdLine("Command " + CommandLine + " not started: command lines without root rights are stopped");
    }
    // Nothing may allocate between fork and exec (another thread may hold
    // the allocator's lock), so the arguments are ready before.
    std::string line = CommandLine;
    char shellName[] = "sh", option[] = "-c";
    char* const argv[] = {shellName, option, line.data(), nullptr};
    int output[2] = {-1, -1};
    int report[2] = {-1, -1};
    // Close-on-exec from the first moment: a child that another thread
    // starts meanwhile must not keep the pipe open, or the read end would
    // never see its end.
    if (Capture && ::pipe2(output, O_CLOEXEC) != 0) CannotStart(CommandLine, errno);
    if (::pipe2(report, O_CLOEXEC) != 0) {
      const int err = errno;
      CloseAll({output[0], output[1]});
      CannotStart(CommandLine, err);
    }
    // No signal may reach a handler of this program in the child (the
    // ending signals' handler would report a Ctrl+C a second time): all are
    // blocked until the child has set the handled ones back to default.
    sigset_t all, saved;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &saved);
    // vfork: the child borrows this process's memory until it execs, so a
    // large program starts a shell as fast as a small one.
    const pid_t pid = ::vfork();
    if (pid == 0) StartChild(output[1], report[1], Start, argv, saved);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid > 0 && Start == TStart::OwnGroup) {
      // The child leads its group before it execs, and vfork resumes this
      // thread only then.
      UserRuns().Groups.insert(pid);
      FGroup = pid;
    }
    if (runs.owns_lock()) runs.unlock();
    CloseAll({output[1], report[1]});
    if (pid < 0) {
      CloseAll({output[0], report[0]});
      CannotStart(CommandLine, forkError);
    }
    // The report pipe closes by itself at a successful exec; a child that
    // got no further sends its errno.
    int childError = 0;
    const bool failed = ReadFully(report[0], &childError, sizeof childError);
    CloseAll({report[0]});
    FPid = pid;
    if (failed) {
      CloseAll({output[0]});
      Close();
      CannotStart(CommandLine, childError);
    }
    FFd = output[0];
  }
  ~TShell() { Close(); }
  TShell(const TShell&) = delete;
  TShell& operator=(const TShell&) = delete;

  // As fgets gives them: up to ReadBufferSize - 1 bytes, ended by a line
  // feed, the buffer's end or the output's end, then a NUL.
  bool ReadPiece(char* Buffer) {
    constexpr std::size_t room = TOmbrixCmdLine::ReadBufferSize - 1;
    std::size_t size = 0;
    while (size < room) {
      if (FBegin == FEnd && !Fill()) break;
      const std::size_t count = std::min(FEnd - FBegin, room - size);
      const char* start = FBuffer + FBegin;
      const void* lineFeed = std::memchr(start, '\n', count);
      const std::size_t take = lineFeed ? static_cast<const char*>(lineFeed) - start + 1 : count;
      std::memcpy(Buffer + size, start, take);
      size += take;
      FBegin += take;
      if (lineFeed) break;
    }
    if (size == 0) return false;
    Buffer[size] = '\0';
    return true;
  }

  // Closes the read end, then waits for the shell: nothing is left running
  // behind a failed read. -1 when the status cannot be had, as with pclose.
  int Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
    if (FPid <= 0) return -1;
    if (FGroup > 0) {
      // Waited for without reaping: as long as the shell is not reaped its
      // pid names no other process's group, so a stop that comes meanwhile
      // signals nobody else.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(FPid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      std::lock_guard<std::mutex> runs(UserRuns().Lock);
      UserRuns().Groups.erase(FGroup);
      FGroup = -1;
    }
    int status = 0;
    pid_t waited;
    do waited = ::waitpid(FPid, &status, 0);
    while (waited < 0 && errno == EINTR);
    FPid = -1;
    return waited < 0 ? -1 : status;
  }

private:
  pid_t FPid = -1;
  pid_t FGroup = -1;  // registered with the runs that can be stopped
  int FFd = -1;
  bool FEnded = false;
  std::size_t FBegin = 0, FEnd = 0;
  char FBuffer[4096];

  [[noreturn]] static void CannotStart(const std::string& CommandLine, int Error) {
    throw EOmbrixCmdLine("Cannot start the shell for command " + CommandLine + ": " +
                         std::system_category().message(Error));
  }

  static void CloseAll(std::initializer_list<int> Fds) {
    for (int fd : Fds)
      if (fd >= 0) ::close(fd);
  }

  // True when Size bytes came; false at the end of the input.
  static bool ReadFully(int Fd, void* Data, std::size_t Size) {
    std::size_t got = 0;
    while (got < Size) {
      const ssize_t n = ::read(Fd, static_cast<char*>(Data) + got, Size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool Fill() {
    if (FEnded || FFd < 0) return false;
    ssize_t n;
    do n = ::read(FFd, FBuffer, sizeof FBuffer);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      FEnded = true;
      return false;
    }
    FBegin = 0;
    FEnd = static_cast<std::size_t>(n);
    return true;
  }

  // Between vfork and exec the child runs on the parent's memory and stack,
  // and whatever lock another thread held stays locked: plain system calls
  // only, nothing that allocates or touches the parent's state.
  [[noreturn]] static void StartChild(int Output, int Report, TStart Start, char* const* Argv,
                                      const sigset_t& Mask) {
    // Only the program's own handlers go back to default. What the program
    // ignores stays ignored, SIGPIPE above all (the libraries ignore it in
    // the program): apt-get and dpkg, run with root rights, must not die in
    // the middle of their work at their next line of output once the program
    // that read it is gone; they see a failed write instead.
    for (int signal = 1; signal < NSIG; ++signal) {
      struct sigaction action;
      if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN ||
          action.sa_handler == SIG_DFL)
        continue;
      action.sa_handler = SIG_DFL;
      action.sa_flags = 0;
      ::sigaction(signal, &action, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &Mask, nullptr);
    if (Output >= 0) PlaceAt(Output, STDOUT_FILENO, Report);
    if (Start == TStart::Elevated) {
      ::umask(022);
      if (::setsid() < 0) Fail(Report);
    } else if (Start == TStart::OwnGroup) {
      if (::setpgid(0, 0) < 0) Fail(Report);
    }
    if (Start != TStart::AsCaller) {
      // Close-on-exec: only its copy at 0 goes on to the shell.
      const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (input < 0) Fail(Report);
      PlaceAt(input, STDIN_FILENO, Report);
    }
    ::execve("/bin/sh", Argv, environ);
    Fail(Report);
  }

  // Fd as the shell's descriptor Target. With standard input and output
  // closed the output pipe got 0 and 1: dup2 onto itself would leave
  // close-on-exec set and the shell without its output, so a descriptor
  // already in place only loses that flag.
  static void PlaceAt(int Fd, int Target, int Report) {
    if (Fd == Target) {
      if (::fcntl(Fd, F_SETFD, 0) != 0) Fail(Report);
      return;
    }
    int result;
    do result = ::dup2(Fd, Target);
    while (result < 0 && errno == EINTR);
    if (result < 0) Fail(Report);
  }

  [[noreturn]] static void Fail(int Report) {
    const int err = errno;
    ssize_t written;
    do written = ::write(Report, &err, sizeof err);
    while (written < 0 && errno == EINTR);
    ::_exit(127);
  }
};

void CheckEncoding() {
  if (!TOmbrixCmdLine::IsValidEncoding(TOmbrixSystemInfo::FEncodingStr))
    throw EOmbrixCmdLine(Format(rsInvalidSystemEncoding, {TOmbrixSystemInfo::FEncodingStr}));
}

// "pkexec " goes in front only when elevation is asked for and missing.
bool PutsPkexecInFront(TOmbrixCmdLine::TCmdOptions Options) {
  return Options.Contains(TOption::RunWithRootPrivileges) && !TOmbrixSystemInfo::FRunWithRootRights;
}

// Whatever runs with root rights in the line starts in a known state.
bool StartsElevated(TOmbrixCmdLine::TCmdOptions Options) {
  return Options.Contains(TOption::RunWithRootPrivileges) || Options.Contains(TOption::ElevatesItself);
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
  TShell shell(CommandLine, StartsElevated(Options) ? TStart::Elevated : TStart::AsCaller, true);
  char buffer[TOmbrixCmdLine::ReadBufferSize];
  while (shell.ReadPiece(buffer)) {
    if (TOmbrixCmdLine::AppIsTerminated()) return false;
    std::string line = TOmbrixCmdLine::DecodeOutputLine(buffer, sizeof buffer, TOmbrixSystemInfo::FEncodingStr);
    if (Options.Contains(TOption::TrimLine)) line = Platform::Trim(line);
    Deliver(line);
    if (IsErrorLine(line)) {
      shell.Close();
      throw EOmbrixCmdLine(Format(rsCommandFailed, {CommandLine, line.substr(3)}));
    }
  }
  const int status = shell.Close();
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
  if (!RunWithRootPrivileges) return std::system(line.c_str()) == 0;
  // Root's run gets the runners' start, not system()'s: the caller's umask
  // and terminal stay behind. A shell that cannot start fails the command,
  // as with system().
  try {
    return TShell(line, TStart::Elevated, false).Close() == 0;
  } catch (const EOmbrixCmdLine&) {
    return false;
  }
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
  bool Elevated = false;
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
    TShell shell(Run.Cmd, Run.Elevated ? TStart::Elevated : TStart::OwnGroup, true);
    char buffer[TOmbrixCmdLine::ReadBufferSize];
    while (shell.ReadPiece(buffer)) {
      if (TOmbrixCmdLine::AppIsTerminated()) return;  // the shell is waited for on the way out
      std::string line = TOmbrixCmdLine::DecodeOutputLine(buffer, sizeof buffer, TOmbrixSystemInfo::FEncodingStr);
      if (Run.OnNewLine) TThread::Synchronize([&] { Run.OnNewLine(false, line); });
      if (IsErrorLine(line)) {
        lastError = line.substr(3);
        passed = false;
      }
    }
    int status = shell.Close();
    if (passed && ExitStatusFailure(status, Run.ThroughPkexec, lastError)) passed = false;
    if (Run.OnCommandTerminated) TThread::Synchronize([&] { Run.OnCommandTerminated(passed, lastError); });
    return;
  } catch (...) {
    // The shell was waited for while the exception left its scope.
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
  run->Elevated = StartsElevated(Options);
  run->ThroughPkexec = PutsPkexecInFront(Options);
  if (run->OnNewLine) run->OnNewLine(true, run->Cmd);
  Platform::TThread::CreateAnonymousThread([run = std::move(run)] { ReadAsynch(*run); }).Start();
}

void TOmbrixCmdLine::ExecuteBashFileAsynch(const std::string& BashFile, TOnNewLine OnNewLine,
                                           TOnCommandTerminated OnCommandTerminated, TCmdOptions Options) {
  ExecuteCommandLineAsynch(QuotedScript(BashFile), std::move(OnNewLine), std::move(OnCommandTerminated), Options);
}

// ---- stopping the runs without root rights ---------------------------------

namespace {

// Those of Groups to which a process that has not ended yet (a zombie has)
// belongs. The shell's children are not its to reap once it is gone, so only
// /proc tells when they have ended.
std::vector<pid_t> LiveGroups(const std::vector<pid_t>& Groups) {
  std::vector<pid_t> live;
  DIR* proc = ::opendir("/proc");
  if (!proc) return live;
  while (live.size() < Groups.size()) {
    const dirent* entry = ::readdir(proc);
    if (!entry) break;
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    char stat[512];
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything, so the
    // fields are counted from its last ')'.
    const char* afterName = std::strrchr(stat, ')');
    char state = 0;
    int group = 0;
    if (!afterName || std::sscanf(afterName + 1, " %c %*d %d", &state, &group) != 2) continue;
    if (state != 'Z' && state != 'X' && std::find(Groups.begin(), Groups.end(), group) != Groups.end() &&
        std::find(live.begin(), live.end(), group) == live.end())
      live.push_back(group);
  }
  ::closedir(proc);
  return live;
}

}  // namespace

int TOmbrixCmdLine::StopRunsWithoutRootRights() {
  std::vector<pid_t> groups;
  std::size_t stopped = 0;
  {
    // Under the lock no reader can reap its shell, so no group's number can
    // have passed to another process. The groups are this stop's from now
    // on: a later stop finds none, and a run whose processes had all ended
    // already is not counted as stopped.
    std::lock_guard<std::mutex> lock(UserRuns().Lock);
    UserRuns().Stopped = true;
    groups.assign(UserRuns().Groups.begin(), UserRuns().Groups.end());
    UserRuns().Groups.clear();
    if (!groups.empty()) stopped = LiveGroups(groups).size();
    for (pid_t group : groups) ::kill(-group, SIGKILL);
  }
  // A process that SIGKILL has hit may still finish the system call it is
  // in (a file it was creating); the caller goes on once nothing of them is
  // left, within a bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!groups.empty() && !LiveGroups(groups).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return static_cast<int>(stopped);
}
