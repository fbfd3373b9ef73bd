/*
 * Test helpers for the HTTP client tests. They provide scratch folders under /tmp, a loopback test
 * server run as a child Python process, a way to spawn child processes, whole-file reads and
 * writes, random data, a self-signed certificate made with openssl, and peak memory readings from
 * /proc. TTestServer learns its port from the first line the server writes to its stdout through a
 * pipe, and it stops the child with SIGTERM when destroyed. ResetPeakMemory and PeakMemoryKiB are
 * used as a pair around the measured work.
 */
#include "http_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kvtest {

namespace {

// Starts Argv[0], searched for through PATH, with this process's environment. The char pointers
// refer into Argv's strings, which stay alive until posix_spawnp returns. With a StdoutFd of -1,
// the child shares this process's stdout.
pid_t Spawn(const std::vector<std::string>& Argv, int StdoutFd) {
  std::vector<char*> args;
  for (const auto& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (StdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, StdoutFd, STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // A nonzero rc is an error number from posix_spawnp, and in that case no child was started.
  if (rc != 0) throw std::runtime_error("cannot start " + Argv[0]);
  return pid;
}

}  // namespace

TScratchDir::TScratchDir() {
  // mkdtemp fills in the X characters of this array itself.
  char tmpl[] = "/tmp/kvhttp-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  FPath = tmpl;
}

TScratchDir::~TScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

TTestServer::TTestServer(const std::string& Root, const std::string& CertFile, const std::string& KeyFile) {
  std::vector<std::string> argv{KV_PYTHON, KV_TEST_SERVER, Root};
  if (!CertFile.empty()) {
    argv.insert(argv.end(), {"--tls", CertFile, KeyFile});
    FTls = true;
  }
  int p[2];
  // O_CLOEXEC keeps both pipe ends out of the child, apart from the write end that is duplicated
  // onto its stdout.
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  FPid = Spawn(argv, p[1]);
  // Closing the parent's copy of the write end lets the read loop reach end of file if the server
  // exits without printing a line.
  close(p[1]);
  std::string line;
  char c;
  while (read(p[0], &c, 1) == 1 && c != '\n') line += c;
  close(p[0]);
  // An empty or non-numeric line makes atoi give 0, which is reported as a failed start.
  FPort = std::atoi(line.c_str());
  if (FPort <= 0) throw std::runtime_error("the test server did not start");
}

TTestServer::~TTestServer() {
  if (FPid > 0) {
    kill(FPid, SIGTERM);
    // Waiting reaps the child, so it does not stay behind as a zombie once the server object is
    // gone.
    waitpid(FPid, nullptr, 0);
  }
}

std::string TTestServer::Url(const std::string& Path) const {
  return std::string(FTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(FPort) + Path;
}

int UnusedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 in the zeroed address, the kernel picks a free port, and getsockname reads it
  // back. After the close the port is unbound again, so a connection to it is refused unless
  // something else takes it.
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot bind a loopback port");
  close(s);
  return ntohs(a.sin_port);
}

int CreateFreshFile(const std::string& Path) {
  // O_EXCL makes the open fail when the file already exists, so every test starts from an empty
  // file of its own.
  int fd = open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + Path);
  return fd;
}

std::string ReadWholeFile(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteWholeFile(const std::string& Path, const std::string& Data) {
  std::ofstream f(Path, std::ios::binary);
  f << Data;
}

std::string RandomBytes(size_t Count) {
  // Each byte is the low eight bits of a 64-bit draw, and the generator is seeded afresh on every
  // call.
  std::mt19937_64 gen(std::random_device{}());
  std::string s(Count, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

void MakeSelfSignedCert(const std::string& CertFile, const std::string& KeyFile) {
  int rc = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", KeyFile, "-out",
                       CertFile});
  if (rc != 0) throw std::runtime_error("openssl could not make a certificate");
}

int RunProgram(const std::vector<std::string>& Argv) {
  pid_t pid = Spawn(Argv, -1);
  int status = 0;
  // A child killed by a signal, or a failed wait, gives -1, which cannot be confused with an exit
  // status of 0 to 255.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void ResetPeakMemory() {
  std::ofstream f("/proc/self/clear_refs");
  // Writing 5 to clear_refs resets the process's peak resident size, VmHWM, to its current size.
  f << "5";
  f.close();
  if (!f) throw std::runtime_error("cannot reset the peak memory through /proc/self/clear_refs");
}

long PeakMemoryKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  throw std::runtime_error("no VmHWM in /proc/self/status");
}

}  // namespace kvtest
