// Small helpers the machine tests share: private folders, whole-file
// reading and writing, and the marks that tell an isolated run apart.
#pragma once

#include "Classes.h"

#include <string>
#include <vector>

namespace MachineTest {

// A fresh folder under Parent that is removed with everything in it.
class TTempDir {
public:
  explicit TTempDir(const std::string& Parent = "/tmp");
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }

private:
  std::string FPath;
};

// Writes in place (truncating), so a file bind-mounted elsewhere keeps
// showing through its mount.
void WriteFile(const std::string& Path, const std::string& Content);
std::string ReadFile(const std::string& Path);
// Lines without their line feeds; a missing file gives none.
std::vector<std::string> ReadLines(const std::string& Path);
std::vector<std::string> Lines(const Platform::TStringList& List);

// True when the program runs inside isolated-run.sh with the given mode.
bool InIsolatedRun(const std::string& Mode);
// The run's own folder (KV_WORK), set by isolated-run.sh.
std::string WorkDir();

}  // namespace MachineTest
