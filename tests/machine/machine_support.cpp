/*
 * Helpers shared by the machine tests. A scratch folder is made with mkdtemp and removed
 * recursively on destruction. Whole files and single lines are read and written through standard
 * streams. Two lookups read the environment variables that isolated-run.sh sets.
 */
#include "machine_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace MachineTest {

TTempDir::TTempDir(const std::string& Parent) {
  std::string pattern = Parent + "/kv-machine-test.XXXXXX";
  // mkdtemp fills in the six X's inside the buffer and creates the folder, so FPath is only taken
  // from the filled-in pattern once the call has succeeded.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed under " + Parent);
  FPath = pattern;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code overload keeps a failing removal from throwing out of the destructor.
  std::filesystem::remove_all(FPath, ec);
}

void WriteFile(const std::string& Path, const std::string& Content) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out << Content;
  if (!out) throw std::runtime_error("cannot write " + Path);
}

std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream ss;
  // When the file cannot be opened, nothing is copied and the answer is an empty string.
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ReadLines(const std::string& Path) {
  std::vector<std::string> r;
  std::ifstream in(Path);
  for (std::string line; std::getline(in, line);) r.push_back(line);
  return r;
}

std::vector<std::string> Lines(const Platform::TStringList& List) { return List.Lines(); }

bool InIsolatedRun(const std::string& Mode) {
  const char* m = std::getenv("KV_MACHINE_ENV");
  // An unset variable gives null and never matches, and Mode must equal the whole value.
  return m && Mode == m;
}

std::string WorkDir() {
  const char* w = std::getenv("KV_WORK");
  return w ? w : "";
}

}  // namespace MachineTest
