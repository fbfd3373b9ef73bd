// Runs one command line, elevated and with the error stream caught, through
// the synchronous or the asynchronous runner, as whoever starts it, and
// prints what the runner reports:
//   ECHO <command line>   the final command line
//   LINE <line>           each output line, as delivered (with its line end)
//   END <0|1> <text>      asynchronous: the end callback
//   RESULT <0|1>          synchronous: the result
//   RAISED <text>         synchronous: the message of EOmbrixCmdLine
// Exit status 0 when the run came to an end, 1 when it did not within a
// minute, 2 on wrong use.
#include "Application.h"
#include "Ombrix.CmdLine.h"
#include "Ombrix.SystemInfo.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "synch") != 0 && std::strcmp(argv[1], "asynch") != 0)) {
    std::fprintf(stderr, "usage: %s synch|asynch COMMAND\n", argv[0]);
    return 2;
  }
  using Platform::Application;
  using TOpt = TOmbrixCmdLine::TCmdOption;
  Application.Initialize();
  TOmbrixSystemInfo::FEncodingStr = "UTF-8";
  TOmbrixSystemInfo::FRunWithRootRights = ::geteuid() == 0;
  auto onLine = [](bool IsCommand, const std::string& Line) {
    if (IsCommand)
      std::printf("ECHO %s\n", Line.c_str());
    else
      std::printf("LINE %s", Line.c_str());
  };
  const TOmbrixCmdLine::TCmdOptions options{TOpt::RunWithRootPrivileges, TOpt::CatchStdError};

  if (std::strcmp(argv[1], "synch") == 0) {
    try {
      std::printf("RESULT %d\n", TOmbrixCmdLine::ExecuteCommandLineSynch(argv[2], onLine, options) ? 1 : 0);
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
