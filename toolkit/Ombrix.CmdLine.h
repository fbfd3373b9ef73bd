// Shell command lines, run in the calling thread or read on a worker thread
// whose lines and end are handed to the UI thread one at a time.
#pragma once

#include "Classes.h"
#include "SysUtils.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class EOmbrixCmdLine : public Platform::Exception {
public:
  using Platform::Exception::Exception;
};

namespace OmbrixCmdLine {
inline constexpr const char* rsInvalidSystemEncoding = "Invalid system encoding: %s";
inline constexpr const char* rsCommandFailed = "Command %s failed: %s";
inline constexpr const char* rsFileNotFound = "File \"%s\" not found";
}  // namespace OmbrixCmdLine

class TOmbrixCmdLine {
public:
  // ElevatesItself: the command line runs pkexec itself for a part of it
  // (the part before needs the caller's rights): nothing goes in front, but
  // it starts as a run with root rights does (see below).
  enum class TCmdOption : std::uint8_t { RunWithRootPrivileges = 0, CatchStdError = 1, TrimLine = 2, ElevatesItself = 3 };
  using TCmdOptions = Platform::TSet<TCmdOption>;
  using TOnNewLine = std::function<void(bool IsCommand, const std::string& Line)>;
  using TOnCommandTerminated = std::function<void(bool Success, const std::string& ErrorMessage)>;

  static bool AppIsTerminated();
  // Runs Command and waits for it; true on a normal exit 0. Its output is
  // not captured.
  static bool StartCommand(const std::string& Command, bool RunWithRootPrivileges);

  // Every command line run with RunWithRootPrivileges or ElevatesItself
  // (StartCommand's elevated form too), whether "pkexec " goes in front or
  // the process has root rights already, starts with umask 022, in a
  // session of its own and with /dev/null as its input, away from the
  // caller's terminal and process group; the caller's own umask stays as it
  // is. An asynchronous run without root rights starts in a process group
  // of its own, with /dev/null as its input (see StopRunsWithoutRootRights).
  // The synchronous runs without root rights start in the caller's state.
  // Signals that the caller ignores stay ignored in every run.

  // Run in the calling thread. They raise on an "E: " line, once it was
  // delivered, and, when they put "pkexec " in front, on a shell status of
  // 126 or 127 once all output was delivered (the wording of the
  // asynchronous runners); every other status is ignored.
  static std::unique_ptr<Platform::TStringList> ExecuteCommandLineSynch(const std::string& Command, TCmdOptions Options);
  static bool ExecuteCommandLineSynch(const std::string& Command, const TOnNewLine& OnNewLine, TCmdOptions Options);
  static std::unique_ptr<Platform::TStringList> ExecuteBashFileSynch(const std::string& BashFile, TCmdOptions Options);
  static bool ExecuteBashFileSynch(const std::string& BashFile, const TOnNewLine& OnNewLine, TCmdOptions Options);

  // The echo runs in the calling thread; a reader thread hands each line and
  // the end to the UI thread. The end reports false with the text after the
  // last "E: " line; without one, a shell status other than a normal exit 0
  // ("Command ended with exit code N", with pkexec's meaning of 126 and 127
  // when the runner put it in front, or "Command ended by signal S"); or the
  // message of an exception of any type raised anywhere in the run, a
  // callback's included ("Unknown failure" for a type that carries none),
  // also of a shell that could not be started. An end callback that raises
  // is called once more with false and that message.
  static void ExecuteCommandLineAsynch(const std::string& Command, TOnNewLine OnNewLine,
                                       TOnCommandTerminated OnCommandTerminated, TCmdOptions Options);
  static void ExecuteBashFileAsynch(const std::string& BashFile, TOnNewLine OnNewLine,
                                    TOnCommandTerminated OnCommandTerminated, TCmdOptions Options);

  // Ends every asynchronous run without root rights that still runs, its
  // shell and whatever that started (SIGKILL to its process group), and
  // returns once they are gone (or after a few seconds); such a run then
  // ends with "Command ended by signal 9". From then on no such run starts:
  // one asked for later ends at once with false and a message that says so.
  // Runs with root rights, and the synchronous runs, are left alone.
  // Answers how many runs it ended: a run whose processes had all ended
  // already, or that an earlier stop ended, does not count. Any thread.
  static int StopRunsWithoutRootRights();

  // The one way a path is put into a command line: between double quotes,
  // with '"', '$', '`' and '\' escaped by a backslash.
  static std::string QuotePath(const std::string& Path);

  // ---- internals, shared by the synchronous and asynchronous runners ----
  static constexpr std::size_t ReadBufferSize = 1025;
  static bool IsValidEncoding(const std::string& EncodingName);
  static std::string DecodeOutputLine(const char* Buffer, std::size_t Size, const std::string& EncodingName);
  // The final command line: "pkexec " when elevation is asked for and the
  // process has no root rights, the command, " 2>&1" for CatchStdError.
  static std::string BuildCommandLine(const std::string& Command, TCmdOptions Options);
};
