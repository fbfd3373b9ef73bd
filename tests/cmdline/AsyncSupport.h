// Records what an asynchronous run reports, and on which thread.
#pragma once

#include "Ombrix.CmdLine.h"
#include "TestSupport.h"

#include <thread>
#include <utility>
#include <vector>

namespace kvtest {

using TLines = std::vector<std::string>;
using TEnd = std::pair<bool, std::string>;

struct TAsynchRecord {
  // Written by the starting thread.
  std::string Echo;
  std::thread::id EchoThread;
  int Echoes = 0;
  // Written on the UI thread.
  TLines Lines;
  std::vector<TEnd> Ends;
  bool AllOnUIThread = true;

  TOmbrixCmdLine::TOnNewLine OnNewLine() {
    return [this](bool IsCommand, const std::string& Line) {
      if (IsCommand) {
        Echo = Line;
        EchoThread = std::this_thread::get_id();
        ++Echoes;
        return;
      }
      AllOnUIThread = AllOnUIThread && Platform::Application.IsUIThread();
      Lines.push_back(Line);
    };
  }
  TOmbrixCmdLine::TOnCommandTerminated OnEnd() {
    return [this](bool Success, const std::string& Message) {
      AllOnUIThread = AllOnUIThread && Platform::Application.IsUIThread();
      Ends.emplace_back(Success, Message);
    };
  }
  // Starts the run on the calling thread, then pumps until its reader ended.
  bool RunToEnd(const std::string& Command, TOmbrixCmdLine::TCmdOptions Options) {
    TOmbrixCmdLine::ExecuteCommandLineAsynch(Command, OnNewLine(), OnEnd(), Options);
    return WaitForWorkers();
  }
};

}  // namespace kvtest
