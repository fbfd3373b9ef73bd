// The installation that Install starts: the download of the server's
// archive on a thread of its own, the extraction, the copy with root rights
// and the marks, the package run and the desktop entry, and the wait for the
// server road to end.
#include "KelvaneFmx.h"

#include "Application.h"
#include "HttpClient.h"
#include "Ombrix.CmdLine.h"
#include "Ombrix.IOUtils.h"
#include "Ombrix.PackageManager.h"
#include "Ombrix.SystemInfo.h"
#include "SysUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#ifndef KELVANE_DOWNLOAD_URL
#error "KELVANE_DOWNLOAD_URL must be set by the build"
#endif
#ifndef KELVANE_CONNECT_TIMEOUT_S
#error "KELVANE_CONNECT_TIMEOUT_S must be set by the build"
#endif
#ifndef KELVANE_STALL_TIMEOUT_S
#error "KELVANE_STALL_TIMEOUT_S must be set by the build"
#endif
#ifndef KELVANE_COPY_TIMEOUT_S
#error "KELVANE_COPY_TIMEOUT_S must be set by the build"
#endif
#ifndef KELVANE_MAX_ARCHIVE_MIB
#error "KELVANE_MAX_ARCHIVE_MIB must be set by the build"
#endif

using Platform::TStringList;
using namespace KelvaneFmx;

namespace {

using TCmdOption = TOmbrixCmdLine::TCmdOption;

// One program as the elevated copy takes it: opened once and checked to be
// a plain file of this size. Root gets its bytes through this descriptor
// alone, so whatever takes the program's name afterwards (a link to
// /dev/zero, a FIFO) changes nothing.
struct TCheckedProgram {
  int Fd = -1;
  long long Size = 0;
};

struct TCheckedPrograms {
  TCheckedProgram Server, Console;

  TCheckedPrograms() = default;
  TCheckedPrograms(const TCheckedPrograms&) = delete;
  TCheckedPrograms& operator=(const TCheckedPrograms&) = delete;
  ~TCheckedPrograms() {
    for (const TCheckedProgram* p : {&Server, &Console})
      if (p->Fd >= 0) ::close(p->Fd);
  }
};

constexpr const char* cDownloadURL = KELVANE_DOWNLOAD_URL;
// The most that the archive, and each program in it, may take: root writes
// the programs into /usr/local whatever their size, and the download fills
// the user's temporary folder.
constexpr long long cMaxArchiveBytes = KELVANE_MAX_ARCHIVE_MIB * 1024LL * 1024LL;
const std::string cMaxArchiveText = std::to_string(KELVANE_MAX_ARCHIVE_MIB) + " MiB";
// The file-size limit of the extraction, in the shell's 512-byte blocks: one
// block over the limit, so that a program cut short there is still seen to
// be over it.
const std::string cExtractionBlocks = std::to_string(cMaxArchiveBytes / 512 + 1);

std::string ProgramTooLarge(const char* Name) {
  return std::string("the archive's ") + cExtractedFolderName + "/" + Name + " is larger than " + cMaxArchiveText;
}

std::string Quote(const std::string& Path) { return TOmbrixCmdLine::QuotePath(Path); }

// An empty variable counts as unset. A relative one is taken from the
// current folder once, here: the command lines that use the folder later run
// elsewhere (the elevated copy among them).
std::string TempFolder() {
  for (const char* name : {"TMP", "TMPDIR", "TEMP"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(value, error);
    return error ? std::string(value) : absolute.lexically_normal().string();
  }
  return "/tmp";
}

// Appends Line to the window's log on the UI thread, from any thread, when
// the window still exists; returns once that has happened.
void LogToWindow(const TKelvaneInstallStatePtr& State, const std::string& Line) {
  Platform::TThread::Synchronize([&] {
    if (State->Window) State->Window->AddToLog(Line);
  });
}

// The server road ends here whenever it fails. Any thread.
void ServerRoadFailed(const TKelvaneInstallStatePtr& State) {
  State->RemovePrivateFolder();
  State->PAServerExtractFailed = true;
}

// The archive file of one download. It is created here and nowhere else:
// whatever stands at its name already is never written through.
class TArchiveFile {
public:
  explicit TArchiveFile(const std::string& Path)
      : Fd(::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {
    if (Fd < 0) throw Platform::EInOutError("Cannot create file \"" + Path + "\". " + std::strerror(errno));
  }
  ~TArchiveFile() { ::close(Fd); }
  TArchiveFile(const TArchiveFile&) = delete;
  TArchiveFile& operator=(const TArchiveFile&) = delete;

  const int Fd;
};

// Opens the two programs as the elevated copy will take them: plain files
// in a plain folder, neither reached through a link. Answers why not, or
// empty text.
std::string CheckExtractedPrograms(const std::string& Folder, TCheckedPrograms& Programs) {
  const int folder = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return std::string("the archive's ") + cExtractedFolderName + " is not a folder";
  std::string refusal;
  for (auto [name, program] : {std::pair{"paserver", &Programs.Server}, std::pair{"paconsole", &Programs.Console}}) {
    // Non-blocking: opening a FIFO for reading would wait for a writer.
    program->Fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st{};
    if (program->Fd < 0 || ::fstat(program->Fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      refusal = std::string("the archive's ") + cExtractedFolderName + "/" + name + " is not a regular file";
      break;
    }
    // A sparse file costs its owner no disk, yet root would write it whole.
    if (st.st_size > cMaxArchiveBytes) {
      refusal = ProgramTooLarge(name);
      break;
    }
    program->Size = static_cast<long long>(st.st_size);
  }
  ::close(folder);
  return refusal;
}

// The program that the extraction's file-size limit cut short, or empty
// text. tar ends by SIGXFSZ at its first write or truncate past the limit,
// a sparse program's too (its hole at the end is a truncate), which the
// shell reports as the signal or as 128 plus it; and one program may stand
// on disk over the limit by up to a block. The second tar runs only once
// the first has passed, so an existing paconsole is the one cut short.
std::string OversizedProgram(const std::string& Folder, const std::string& ErrorMessage) {
  for (const char* name : {"paserver", "paconsole"}) {
    struct stat st{};
    const std::string path = Folder + "/" + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > cMaxArchiveBytes)
      return ProgramTooLarge(name);
  }
  if (ErrorMessage != "Command ended by signal " + std::to_string(SIGXFSZ) &&
      ErrorMessage != "Command ended with exit code " + std::to_string(128 + SIGXFSZ))
    return {};
  struct stat st{};
  return ProgramTooLarge(::lstat((Folder + "/paconsole").c_str(), &st) == 0 ? "paconsole" : "paserver");
}

// What the archive gave its folders (read-only ones too) must not keep them
// from going: every folder below Folder becomes the owner's to change. Links
// are not followed; everything here is the user's own, in a folder nobody
// else can enter, and tar has ended.
void MakeFoldersRemovable(const std::string& Folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::recursive_directory_iterator entry(Folder, fs::directory_options::skip_permission_denied, error), end;
  for (; !error && entry != end; entry.increment(error)) {
    std::error_code ignored;
    // Before the iterator enters it.
    if (entry->symlink_status(ignored).type() == fs::file_type::directory)
      fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                      ignored);
  }
}

// The elevated part of the copy. Root never opens a path of the user's: the
// user's shell reads exactly the checked bytes of both programs from the
// descriptors this process holds and hands them over on standard input
// (pkexec passes no other descriptor). Root reads no more than the checked
// sizes, and gives up on input that stalls. pkexec would look a bare "sh"
// up on the user's PATH, so the shell is named by its path. It first makes
// the target folder root's alone (an earlier install may have left it to the
// user, with ACL entries, a default ACL that new files would inherit, or
// set-group-ID), and writes only into files it has just made itself there.
// Renaming them into place replaces whatever stood under the names, a
// planted link included, without writing through it. Other entries of the
// folder are left alone.
std::string CopyCommand(const TCheckedPrograms& Programs) {
  // Without its closing "/": a test of the folder must not follow a link.
  const std::string target(cTargetFolder, std::strlen(cTargetFolder) - 1);
  const std::string wait = std::to_string(KELVANE_COPY_TIMEOUT_S);
  const std::string script =
      "set -eu; t=" + target +
      "; if [ -L \"$t\" ] || { [ -e \"$t\" ] && [ ! -d \"$t\" ]; }; then rm -f -- \"$t\"; fi"
      // Owner first: from then on nobody else can change the mode or the
      // ACL. The leading 0 clears the set-ID bits, which chmod keeps on a
      // folder otherwise.
      "; mkdir -p -- \"$t\"; chown 0:0 -- \"$t\"; chmod 00755 -- \"$t\""
      "; if command -v setfacl > /dev/null; then setfacl -b -- \"$t\"; fi"
      "; case $(ls -ld -- \"$t\") in ??????????+*) echo \"$t keeps ACL entries that only setfacl (package acl)"
      " can remove\" >&2; exit 1;; esac"
      "; a=; b=; trap \"rm -f -- \\\"\\$a\\\" \\\"\\$b\\\"\" EXIT"
      "; a=$(mktemp -- \"$t/.kelvane.XXXXXX\"); b=$(mktemp -- \"$t/.kelvane.XXXXXX\")"
      // timeout says 124 when the input stalled; anything else is head's own
      // failure to write (a full disk), which it has told already.
      "; take() { r=0; timeout " + wait + " head -c \"$2\" > \"$3\" || r=$?; case $r in 0) ;;"
      " 124) echo \"$1 did not arrive within " + wait + " s\" >&2; exit 1;;"
      " *) echo \"$1 could not be written to $t\" >&2; exit 1;; esac; }"
      "; take paserver \"$1\" \"$a\"; take paconsole \"$2\" \"$b\""
      "; sa=$(stat -c %s -- \"$a\"); sb=$(stat -c %s -- \"$b\")"
      "; if [ \"$sa\" != \"$1\" ] || [ \"$sb\" != \"$2\" ]; then"
      " echo \"paserver and paconsole ended early: $sa of $1 and $sb of $2 bytes arrived\" >&2; exit 1; fi"
      "; chmod 0775 -- \"$a\" \"$b\""
      "; for n in paserver paconsole; do if [ -d \"$t/$n\" ] && [ ! -L \"$t/$n\" ]; then rm -rf -- \"$t/$n\"; fi; done"
      "; mv -fT -- \"$a\" \"$t/paserver\"; mv -fT -- \"$b\" \"$t/paconsole\"";
  const std::string fds = "/proc/" + std::to_string(::getpid()) + "/fd/";
  const std::string server = std::to_string(Programs.Server.Size), console = std::to_string(Programs.Console.Size);
  return "{ head -c " + server + " < " + fds + std::to_string(Programs.Server.Fd) + " && head -c " + console + " < " +
         fds + std::to_string(Programs.Console.Fd) + "; } | pkexec /bin/sh -c '" + script + "' kelvane-copy " + server +
         " " + console;
}

}  // namespace

void TKelvaneInstallState::RemovePrivateFolder() {
  if (PrivateFolder.empty() || PrivateFolderRemoved.exchange(true)) return;
  // Everything in it is the user's own, made by this program and its tar;
  // links in it are removed, never followed.
  MakeFoldersRemovable(PrivateFolder);
  std::error_code error;
  std::filesystem::remove_all(PrivateFolder, error);
  if (error) {
    const std::string line = "Temporary folder not removed: " + PrivateFolder + ": " + error.message();
    Platform::TThread::Synchronize([&] {
      if (Window) Window->AddToLog(line);
    });
  }
}

// ---- install ----------------------------------------------------------------------

void TfmxKelvane::btnInstallClick() {
  Platform::Assert(!TOmbrixSystemInfo::FRunWithRootRights, "Requires user context", "KelvaneFmx", 243);
  // Install stays clickable while the installation runs, but the window
  // holds one archive, one pair of flags and one package list; and nothing
  // starts once the window is closing.
  if (fInstallStarted || fInstallState->Closing) return;
  fInstallStarted = true;
  // From here on every line is on disk as it comes: the program may end in
  // ways that no close sees (a lost display, SIGKILL), with root's runs
  // going on.
  try {
    SaveLogFile();
  } catch (const Platform::EInOutError& e) {
    SayFailureOnce(e.Message());  // tried again at the close
  }

  StartDownloadPAServer();
  swiCreateDesktopIcon->set_sensitive(false);
  swiPrepare4FMXLinux->set_sensitive(false);
  swiPrepareGTKBroadway->set_sensitive(false);

  fPackageToInstall->Clear();
  if (swiPrepare4FMXLinux->get_active()) AddRequiredPackages4FMXLinux();
  if (swiPrepareGTKBroadway->get_active()) AddRequiredPackagesGTKBroadway();
  UpdatePackageInstaller();
  if (swiCreateDesktopIcon->get_active()) CreateDesktopFile();
  WaitForPAServerExtraction();
}

// ---- the server road ------------------------------------------------------------

void TfmxKelvane::StartDownloadPAServer() {
  // A folder of this installation's own: nobody else can put anything into
  // it, so neither the archive nor the extracted programs can be planted.
  const std::string tempFolder = TempFolder();
  std::string pattern = Platform::IncludeTrailingSlashJoin(tempFolder, "kelvane-XXXXXX");
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) {
    const int error = errno;
    AddToLog("Download PAServer not started: cannot create a private folder in " + tempFolder + ": " +
             std::strerror(error));
    fPAServerExtractFailed = true;
    return;
  }
  fInstallState->PrivateFolder = name.data();
  fDownloadedPA = fInstallState->PrivateFolder + "/" + cArchiveName;

  AddToLog(std::string("Download PAServer from ") + cDownloadURL);
  TKelvaneInstallStatePtr state = fInstallState;
  Platform::TThread::CreateAnonymousThread([state] { DownloadPAServer(state); }).Start();
}

void TfmxKelvane::DownloadPAServer(const TKelvaneInstallStatePtr& State) {
  std::string LogMsg = "Download PAServer to " + State->DownloadedPA;
  try {
    // Declared in this order, the client goes before the file on every way
    // out.
    TArchiveFile archive(State->DownloadedPA);
    Platform::THTTPClient client;
    client.ConnectionTimeoutSeconds = KELVANE_CONNECT_TIMEOUT_S;
    client.StallTimeoutSeconds = KELVANE_STALL_TIMEOUT_S;
    client.MaxBodyBytes = cMaxArchiveBytes;
    Platform::THTTPResponse response = client.Get(cDownloadURL, archive.Fd);
    if (response.GetStatusCode() == 200) {
      ExtractPAServer(State);
    } else {
      LogMsg = "Download failed: " + response.ContentAsString();
      ServerRoadFailed(State);
    }
  } catch (const Platform::ENetHTTPBodyTooLarge&) {
    LogMsg = "Download failed: the archive is larger than " + cMaxArchiveText;
    ServerRoadFailed(State);
  } catch (...) {
    LogMsg = "Exception at " + LogMsg + ": " + Platform::ExceptionMessage(std::current_exception());
    ServerRoadFailed(State);
  }
  LogToWindow(State, LogMsg);
}

void TfmxKelvane::ExtractPAServer(const TKelvaneInstallStatePtr& State) {
  if (State->Closing || Platform::Application.Terminated()) {
    LogToWindow(State, "Extraction not started: the window is closing");
    ServerRoadFailed(State);
    return;
  }
  if (!Platform::FileExists(State->DownloadedPA)) {
    LogToWindow(State, "UnzipPAServer failed because file not found: " + State->DownloadedPA);
    ServerRoadFailed(State);
    return;
  }
  const std::string archive = Quote(State->DownloadedPA);
  const std::string into = Quote(State->PrivateFolder + "/");
  const std::string member = std::string("--no-recursion \"") + cExtractedFolderName + "/";
  // No file that tar writes may grow past the size limit: the archive is
  // bounded, but what it expands to is not (a member of zeros grows a
  // thousandfold, a sparse one costs the archive nothing). SIGXFSZ ends tar
  // at the first write or truncate past it: ignored, tar would take a
  // refused truncate for a warning and leave a sparse program cut short
  // with success. The runs keep what the program ignores, and a shell
  // cannot take back a signal ignored before it started, so env gives tar
  // the signal's default whatever the program was started with. The
  // signal's core would be a file left behind, in the user's folder. Nor
  // may a folder under a program's name bring its contents along. The
  // runner joins the error stream of the chain's last command only; the
  // first tar's complaints belong in the log too.
  const std::string tar = "env --default-signal=XFSZ tar -xzvf " + archive + " -C " + into + " " + member;
  const std::string command = "ulimit -c 0; ulimit -f " + cExtractionBlocks + "; " + tar + "paserver\" 2>&1 && " +
                              tar + "paconsole\"";
  TOmbrixCmdLine::ExecuteCommandLineAsynch(
      command, [State](bool IsCommand, const std::string& Line) { LogExtractLine(State, IsCommand, Line); },
      [State](bool Success, const std::string& ErrorMessage) {
        if (TfmxKelvane* window = State->Window) window->OnPAServerExtracted(Success, ErrorMessage);
      },
      {TCmdOption::CatchStdError});
}

// The echo comes on the download thread, the output lines on the UI thread.
void TfmxKelvane::LogExtractLine(const TKelvaneInstallStatePtr& State, bool IsCommand, const std::string& Line) {
  LogToWindow(State, (IsCommand ? "<TE " : ">TE ") + Line);
}

void TfmxKelvane::OnPAServerExtracted(bool Success, const std::string& ErrorMessage) {
  const std::string& privateFolder = fInstallState->PrivateFolder;
  const std::string extracted = privateFolder + "/" + cExtractedFolderName;
  if (!Success) {
    const std::string oversized = OversizedProgram(extracted, ErrorMessage);
    AddToLog("Extracting failed: " + (oversized.empty() ? ErrorMessage : oversized));
    ServerRoadFailed(fInstallState);
    return;
  }
  // Nothing with root rights starts once the window is on its way out: it
  // would outlive the log that tells of it.
  if (fInstallState->Closing || Platform::Application.Terminated()) {
    AddToLog("Copy not started: the window is closing");
    ServerRoadFailed(fInstallState);
    return;
  }
  // Held until the run is over: the user's shell reads the programs through
  // these descriptors.
  auto programs = std::make_shared<TCheckedPrograms>();
  std::string refusal = CheckExtractedPrograms(extracted, *programs);
  if (!refusal.empty()) {
    AddToLog("Extracting failed: " + refusal);
    ServerRoadFailed(fInstallState);
    return;
  }
  AddToLog("Extracted, start copy to target.");
  // Only the copy needs root; the user's own private folder goes with the
  // user's rights. Each command's complaints join the output, pkexec's
  // refusal among them: the runner's own " 2>&1" covers only the last
  // command of the chain.
  const std::string command = CopyCommand(*programs) + " 2>&1 && rm -r " + Quote(extracted) +
                              " 2>&1 && rm -r " + Quote(fDownloadedPA) + " 2>&1 && rmdir " + Quote(privateFolder);
  TKelvaneInstallStatePtr state = fInstallState;
  RunWithRootRights([&](const TOmbrixCmdLine::TOnCommandTerminated& OnEnded) {
    TOmbrixCmdLine::ExecuteCommandLineAsynch(
        command,
        [state](bool IsCommand, const std::string& Line) {
          if (TfmxKelvane* window = state->Window) window->LogCopyLine(IsCommand, Line);
        },
        [state, OnEnded, programs](bool Success, const std::string& ErrorMessage) {
          OnEnded(Success, ErrorMessage);
          if (TfmxKelvane* window = state->Window) window->OnPAServerCopied(Success, ErrorMessage);
        },
        // Its own pkexec in the middle: the whole line starts as a run with
        // root rights does, with umask 022 and away from the terminal.
        {TCmdOption::CatchStdError, TCmdOption::ElevatesItself});
  });
}

void TfmxKelvane::LogCopyLine(bool IsCommand, const std::string& Line) { AddToLog((IsCommand ? "<CP " : ">CP ") + Line); }

void TfmxKelvane::OnPAServerCopied(bool Success, const std::string& ErrorMessage) {
  if (Success) {
    // The first mark that fails ends the chain; the flags follow the copy.
    if (!TOmbrixFile::MakeFileExecutable(cServerProgram))
      AddToLog(std::string("MakeFileExecutable Failed: ") + cServerProgram);
    else if (!TOmbrixFile::MarkFileTrusted(cServerProgram))
      AddToLog(std::string("MarkFileTrusted Failed: ") + cServerProgram);
    else if (!TOmbrixFile::MakeFileExecutable(cConsoleProgram))
      AddToLog(std::string("MakeFileExecutable Failed: ") + cConsoleProgram);
    else if (!TOmbrixFile::MarkFileTrusted(cConsoleProgram))
      AddToLog(std::string("MarkFileTrusted Failed: ") + cConsoleProgram);
    else
      AddToLog("Passed: cp -a " + fInstallState->PrivateFolder + "/" + cExtractedFolderName + "/. " + cTargetFolder);
  } else {
    AddToLog("Copy failed: " + ErrorMessage);
  }
  // A copy that passed has removed the folder itself.
  fInstallState->RemovePrivateFolder();
  fPAServerExtracted = Success;
  fPAServerExtractFailed = !Success;
}

bool TfmxKelvane::IsPAServerExtractionPending() const { return !fPAServerExtracted && !fPAServerExtractFailed; }

void TfmxKelvane::WaitForPAServerExtraction() {
  // Waking on every hand-over, not on a fixed beat, lets a flood of output
  // lines reach the log as fast as they come.
  while (IsPAServerExtractionPending()) {
    Platform::Application.ProcessMessages();
    if (Platform::Application.Terminated()) return;
    Platform::Application.WaitForEvents(50);
  }
  btnClose->show();
  btnInstall->hide();
}


// ---- package preparation and desktop entry ---------------------------------------

void TfmxKelvane::AddRequiredPackages4FMXLinux() { AddMissingPackages(*fRequiredPackages4FMXLinux, 332); }

void TfmxKelvane::AddRequiredPackagesGTKBroadway() { AddMissingPackages(*fRequiredPackagesGTKBrowadway, 342); }

// AssertLine is the line the assertion message names for each list.
void TfmxKelvane::AddMissingPackages(const TStringList& Required, int AssertLine) {
  Platform::Assert(fInstalledPackages != nullptr, "Missing installed packages list", "KelvaneFmx", AssertLine);
  for (const std::string& name : Required)
    if (fInstalledPackages->IndexOf(name) < 0) fPackageToInstall->Add(name);
}

void TfmxKelvane::UpdatePackageInstaller() {
  AddToLog("Upgrade Package Installer");
  fPackageRunStarted = true;
  TKelvaneInstallStatePtr state = fInstallState;
  RunWithRootRights([&](const TOmbrixCmdLine::TOnCommandTerminated& OnEnded) {
    TOmbrixPackageManager::UpdatePackageInstallerAndInstallPackagesInSingleStep(
        *fPackageToInstall,
        [state, OnEnded](const std::string& Subject, bool Success, const std::string& ErrorMessage) {
          OnEnded(Success, ErrorMessage);
          if (TfmxKelvane* window = state->Window) window->PackageInstallerUpdated(Subject, Success, ErrorMessage);
        },
        [state](bool IsCommand, const std::string& Line) {
          if (TfmxKelvane* window = state->Window) window->LogPackageInstallerLine(IsCommand, Line);
        });
  });
}

void TfmxKelvane::LogPackageInstallerLine(bool IsCommand, const std::string& Line) {
  AddToLog((IsCommand ? ">PI " : "<PI ") + Line);
}

void TfmxKelvane::PackageInstallerUpdated(const std::string& Subject, bool Success, const std::string& ErrorMessage) {
  if (!Success) {
    AddToLog("Package Installer " + Subject + " failed: " + ErrorMessage);
    return;
  }
  AddToLog("Package Installer updated and all packages installed");
  // Inside the run's end hand-over: the wait runs every other hand-over, the
  // server road's among them, until that road has ended too.
  WaitForPAServerExtraction();
}

void TfmxKelvane::CreateDesktopFile() {
  const std::string destination = Platform::IncludeTrailingSlashJoin(TOmbrixPath::GetDesktopPath(), cDesktopFileName);
  AddToLog("Create desktop file: " + destination);
  try {
    if (!Platform::FileExists(cDesktopFileSource))
      throw Platform::Exception(std::string("Desktop file missing ") + cDesktopFileSource);
    AddToLog(std::string("Copy file \"") + cDesktopFileSource + "\" to \"" + destination + "\"");
    std::error_code error;
    std::filesystem::copy_file(cDesktopFileSource, destination, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) throw Platform::EInOutError("Cannot copy the file: " + error.message());
    if (!TOmbrixFile::MakeFileExecutable(destination)) throw Platform::Exception("Make file executable failed");
    if (!TOmbrixFile::MarkFileTrusted(destination)) throw Platform::Exception("Make file trusted failed");
    AddToLog("Desktop file configured");
  } catch (...) {
    AddToLog("Create desktop file failed: " + Platform::ExceptionMessage(std::current_exception()));
    // The switch keeps its state; only the entry failed.
    swiCreateDesktopIcon->set_sensitive(true);
  }
}
