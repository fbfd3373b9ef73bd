// Runs one command line, elevated and with the error stream caught, through
// one of the runners, as whoever starts it, and prints what the runner
// reports:
//   ECHO <command line>   the final command line (callback forms)
//   LINE <line>           each output line, as delivered (with its line end);
//                         for a list form, each line of the list returned
//   END <0|1> <text>      asynchronous: the end callback
//   RESULT <0|1>          synchronous: the result (1 for a list returned)
//   RAISED <text>         synchronous: the message of EOmbrixCmdLine
// Modes: synch and synch-list run COMMAND through the two forms of
// ExecuteCommandLineSynch, script and script-list take COMMAND as the path
// of a script for the two forms of ExecuteBashFileSynch, asynch runs it
// through ExecuteCommandLineAsynch.
// Exit status 0 when the run came to an end, 1 when it did not within a
// minute, 2 on wrong use.
#include "Application.h"
#include "Ombrix.CmdLine.h"
#include "Ombrix.SystemInfo.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "synch" && mode != "synch-list" && mode != "script" && mode != "script-list" && mode != "asynch") {
    std::fprintf(stderr, "usage: %s synch|synch-list|script|script-list|asynch COMMAND\n", argv[0]);
    return 2;
  }
  using Platform::Application;
  using TOpt = TOmbrixCmdLine::TCmdOption;
  Application.Initialize();
  // As in the installer, where GIO ignores it for its sockets.
  std::signal(SIGPIPE, SIG_IGN);
  TOmbrixSystemInfo::FEncodingStr = "UTF-8";
  TOmbrixSystemInfo::FRunWithRootRights = ::geteuid() == 0;
  auto onLine = [](bool IsCommand, const std::string& Line) {
    if (IsCommand)
      std::printf("ECHO %s\n", Line.c_str());
    else
      std::printf("LINE %s", Line.c_str());
  };
  const TOmbrixCmdLine::TCmdOptions options{TOpt::RunWithRootPrivileges, TOpt::CatchStdError};

  if (mode != "asynch") {
    try {
      if (mode == "synch" || mode == "script") {
        const bool result = mode == "synch" ? TOmbrixCmdLine::ExecuteCommandLineSynch(argv[2], onLine, options)
                                            : TOmbrixCmdLine::ExecuteBashFileSynch(argv[2], onLine, options);
        std::printf("RESULT %d\n", result ? 1 : 0);
      } else {
        auto list = mode == "synch-list" ? TOmbrixCmdLine::ExecuteCommandLineSynch(argv[2], options)
                                         : TOmbrixCmdLine::ExecuteBashFileSynch(argv[2], options);
        for (const std::string& line : list->Lines()) std::printf("LINE %s", line.c_str());
        std::printf("RESULT 1\n");
      }
    } catch (const EOmbrixCmdLine& e) {
      std::printf("RAISED %s\n", e.what());
    }
    return 0;
  }

  bool ended = false;
  TOmbrixCmdLine::ExecuteCommandLineAsynch(
      argv[2], onLine,
      [&](bool Success, const std::string& Message) {
        std::printf("END %d %s\n", Success ? 1 : 0, Message.c_str());
        ended = true;
      },
      options);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while ((!ended || Application.LiveWorkerThreads() > 0) && std::chrono::steady_clock::now() < deadline) {
    Application.ProcessMessages();
    Application.WaitForEvents(50);
  }
  std::fflush(stdout);
  return ended ? 0 : 1;
}
