// Loopback server, scratch folder and file helpers shared by the download
// client's tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvtest {

// A private folder under /tmp, removed with everything in it.
class TScratchDir {
public:
  TScratchDir();
  ~TScratchDir();
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }

private:
  std::string FPath;
};

// test_server.py started on a port the system picks; killed on destruction.
class TTestServer {
public:
  explicit TTestServer(const std::string& Root, const std::string& CertFile = "", const std::string& KeyFile = "");
  ~TTestServer();
  int Port() const { return FPort; }
  std::string Url(const std::string& Path) const;

private:
  pid_t FPid = -1;
  int FPort = 0;
  bool FTls = false;
};

// A port on 127.0.0.1 that nobody listens on: bound, then closed again.
int UnusedPort();

// A new, empty file opened for reading and writing (the download target).
int CreateFreshFile(const std::string& Path);

std::string ReadWholeFile(const std::string& Path);
void WriteWholeFile(const std::string& Path, const std::string& Data);
std::string RandomBytes(size_t Count);

// Writes a throw-away self-signed certificate for 127.0.0.1.
void MakeSelfSignedCert(const std::string& CertFile, const std::string& KeyFile);

// Runs Argv and answers its exit status (-1 when it did not exit normally).
int RunProgram(const std::vector<std::string>& Argv);

// The process's peak resident memory (VmHWM) in KiB; ResetPeakMemory brings
// the peak down to what is resident now, so that the peak of what follows
// can be read.
void ResetPeakMemory();
long PeakMemoryKiB();

}  // namespace kvtest
