#include "Ombrix.NetInfo.h"

#include "Ombrix.CmdLine.h"

using Platform::TStringList;

std::unique_ptr<TStringList> TOmbrixNetInfo::GetIPv4Addr(const TOnLog& Log) {
  (void)Log;  // part of the signature only; there is nothing to report yet
  return GetIPAddr("inet ");
}

std::unique_ptr<TStringList> TOmbrixNetInfo::GetIPv6Addr(const TOnLog& Log) {
  (void)Log;
  return GetIPAddr("inet6 ");
}

std::unique_ptr<TStringList> TOmbrixNetInfo::GetIPAddr(const std::string& cInet) {
  auto sl = std::make_unique<TStringList>();
  // The address lines read "inet ADDRESS/PREFIX ..." once trimmed; whatever
  // stands between the family word and the first "/" is taken as it is, so a
  // point-to-point line keeps its "peer" part.
  auto onLine = [&](bool IsCommand, const std::string& Line) {
    if (IsCommand) return;
    if (Line.compare(0, cInet.size(), cInet) != 0) return;
    std::string::size_type slash = Line.find('/');
    if (slash == std::string::npos) return;
    sl->Add(Line.substr(cInet.size(), slash - cInet.size()));
  };
  // Not elevated and without the error stream: a missing tool only leaves
  // the list empty.
  TOmbrixCmdLine::ExecuteCommandLineSynch("/bin/ip addr", onLine, {TOmbrixCmdLine::TCmdOption::TrimLine});
  return sl;
}
