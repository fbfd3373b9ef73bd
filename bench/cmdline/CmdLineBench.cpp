// Lines per second that an asynchronous command line hands to a sink on the
// UI thread, with the UI thread
//   a  in the event loop,
//   b  in the installer's wait loop (process events, wait up to 50 ms),
//   c  in a loop that processes events and sleeps 50 ms (for contrast).
// "cmdline_bench MODE" measures one mode in a process of its own (ending the
// event loop sets the one-way terminated flag); without arguments the
// program runs a and b three times each and prints the medians, and c once
// (it takes about a minute).
#include "Application.h"
#include "Ombrix.CmdLine.h"
#include "Ombrix.SystemInfo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Platform::Application;

int Measure(char Mode) {
  const long lines = Mode == 'c' ? 1000 : 100000;
  Application.Initialize();
  TOmbrixSystemInfo::FEncodingStr = "UTF-8";
  long received = 0;
  bool ended = false, passed = false;
  auto start = Clock::now();
  Clock::time_point stop;
  TOmbrixCmdLine::ExecuteCommandLineAsynch(
      "seq 1 " + std::to_string(lines),
      [&](bool IsCommand, const std::string&) {
        if (!IsCommand) ++received;
      },
      [&](bool Success, const std::string&) {
        stop = Clock::now();
        ended = true;
        passed = Success;
        if (Mode == 'a') Application.Terminate();
      },
      {});
  switch (Mode) {
    case 'a':
      Application.Run();
      break;
    case 'b':
      while (!ended) {
        Application.ProcessMessages();
        if (Application.Terminated() || ended) break;
        Application.WaitForEvents(50);
      }
      break;
    default:
      while (!ended) {
        Application.ProcessMessages();
        if (Application.Terminated() || ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
  }
  while (Application.LiveWorkerThreads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!passed || received != lines) {
    std::fprintf(stderr, "mode %c: %ld of %ld lines, success %d\n", Mode, received, lines, passed);
    return 1;
  }
  double seconds = std::chrono::duration<double>(stop - start).count();
  std::printf("%c %ld %.6f %.0f\n", Mode, lines, seconds, lines / seconds);
  return 0;
}

int RunAll(const char* Self) {
  const char* names[] = {"a  event loop", "b  wait loop on WaitForEvents(50)", "c  ProcessMessages + 50 ms sleep"};
  std::printf("%-36s %8s %10s %12s\n", "mode", "lines", "seconds", "lines/s");
  int status = 0;
  for (char mode : {'a', 'b', 'c'}) {
    std::vector<double> rates, times;
    long lines = 0;
    const int reps = mode == 'c' ? 1 : 3;
    for (int rep = 0; rep < reps; ++rep) {
      std::string cmd = std::string("'") + Self + "' " + mode;
      std::FILE* p = ::popen(cmd.c_str(), "r");
      char m = 0;
      double seconds = 0, rate = 0;
      if (!p || std::fscanf(p, " %c %ld %lf %lf", &m, &lines, &seconds, &rate) != 4) status = 1;
      if (p) ::pclose(p);
      rates.push_back(rate);
      times.push_back(seconds);
    }
    std::sort(rates.begin(), rates.end());
    std::sort(times.begin(), times.end());
    std::printf("%-36s %8ld %10.3f %12.0f\n", names[mode - 'a'], lines, times[reps / 2], rates[reps / 2]);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strlen(argv[1]) == 1 && std::strchr("abc", argv[1][0])) return Measure(argv[1][0]);
  if (argc == 1) return RunAll(argv[0]);
  std::fprintf(stderr, "usage: %s [a|b|c]\n", argv[0]);
  return 2;
}
