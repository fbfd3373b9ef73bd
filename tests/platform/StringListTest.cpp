// The string list: lookups, comma text both ways, loading text files with
// their line ends and the three encodings.
#include "Classes.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <clocale>
#include <filesystem>
#include <fstream>

namespace {

using namespace Platform;
using Lines = std::vector<std::string>;

// Add returns the new line's index; IndexOf compares whole lines, folding only ASCII letters, and
// returns the first match or -1.
TEST(StringList, KeepsOrderAndDuplicatesAndFindsLinesIgnoringAsciiCase) {
  TStringList list;
  EXPECT_EQ(list.Add("b"), 0);
  EXPECT_EQ(list.Add("A"), 1);
  EXPECT_EQ(list.Add("b"), 2);
  EXPECT_EQ(list.Lines(), (Lines{"b", "A", "b"}));
  EXPECT_EQ(list.IndexOf("a"), 1);
  EXPECT_EQ(list.IndexOf("B"), 0) << "the first of two equal lines";
  EXPECT_EQ(list.IndexOf("c"), -1);
  EXPECT_EQ(list.IndexOf(""), -1);
  EXPECT_EQ(list.IndexOf("b "), -1) << "whole lines only";
  list.Add("\xc3\x84");
  EXPECT_EQ(list.IndexOf("\xc3\xa4"), -1) << "only a-z fold";
}

TEST(StringList, ValuesTakesTheFirstLineWhoseNameMatches) {
  TStringList list{"no equals here", "ID=ubuntu", "id=debian", "ID_LIKE=debian", "KEY==x=y", " PAD=1", "EMPTY=",
                   "=nameless"};
  // A name is the text before the first '=', so "KEY==x=y" gives "=x=y"; names match ignoring
  // ASCII case but blanks count, so " PAD" finds its line while "PAD", a missing name and a line
  // without '=' all give "", and the empty name matches "=nameless".
  const std::pair<const char*, const char*> rows[] = {
      {"ID", "ubuntu"}, {"id", "ubuntu"}, {"Id_Like", "debian"}, {"KEY", "=x=y"}, {"PAD", ""},
      {" PAD", "1"},    {"EMPTY", ""},    {"", "nameless"},      {"missing", ""}, {"no equals here", ""},
  };
  for (const auto& [name, value] : rows) EXPECT_EQ(list.Values(name), value) << '"' << name << '"';
}

TEST(CommaText, QuotesOnlyLinesThatNeedIt) {
  // A line is quoted when it holds a blank, comma, quote, tab or control byte, with inner quotes
  // doubled; a lone empty line is quoted so it is not written as empty text, while non-ASCII bytes
  // and single quotes are left bare.
  const std::pair<Lines, const char*> rows[] = {
      {{}, ""},
      {{""}, R"("")"},
      {{"", ""}, ","},
      {{"a", "", "b"}, "a,,b"},
      {{"a b"}, R"("a b")"},
      {{"a,b"}, R"("a,b")"},
      {{R"(say "hi")"}, R"("say ""hi""")"},
      {{"tab\there"}, "\"tab\there\""},
      {{"x\x01y"}, "\"x\x01y\""},
      {{"key=value", "n=1"}, "key=value,n=1"},
      {{"caf\xc3\xa9"}, "caf\xc3\xa9"},
      {{"'single'"}, "'single'"},
  };
  for (const auto& [lines, text] : rows) {
    SCOPED_TRACE(text);
    TStringList list;
    for (const auto& l : lines) list.Add(l);
    EXPECT_EQ(list.CommaText(), text);
    TStringList back;
    // Reading every written text back checks the round trip, including the lone empty line that
    // would otherwise read back as no lines at all.
    back.SetCommaText(list.CommaText());
    EXPECT_EQ(back.Lines(), lines) << "reading the text back gives the same lines";
  }
}

TEST(CommaText, ReadingSplitsAtCommasAndUnquotedBlanks) {
  // Reading drops blanks around items, splits at unquoted blanks as well as commas, joins a quoted
  // part with what follows it and runs an unterminated quote to the end.
  const std::pair<const char*, Lines> rows[] = {
      {"a b", {"a", "b"}},
      {" a , b ", {"a", "b"}},
      {"a,", {"a", ""}},
      {",a", {"", "a"}},
      {R"("a"b,c)", {"ab", "c"}},
      {R"("unterminated)", {"unterminated"}},
      {"   ", {}},
  };
  for (const auto& [text, lines] : rows) {
    // Starting from "old" shows that SetCommaText replaces the list, even when blank text leaves
    // it empty.
    TStringList list{"old"};
    list.SetCommaText(text);
    EXPECT_EQ(list.Lines(), lines) << '"' << text << '"';
  }
}

class LoadFromFileTest : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so each test gets a
    // fresh directory; writing through data() is allowed since C++17.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-platform-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    FDir = tmpl;
  }
  void TearDown() override {
    // The whole folder goes, links included, and the locale that UseLocale may have changed is
    // reset.
    std::filesystem::remove_all(FDir);
    std::setlocale(LC_ALL, "C");
  }
  std::string Write(const std::string& Bytes) {
    std::string path = (FDir / "file.txt").string();
    // Binary mode keeps \r bytes as written, and trunc makes each Write replace the one file's
    // earlier content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << Bytes;
    return path;
  }
  Lines Load(const std::string& Bytes, const TEncoding* Encoding) {
    // Starting from "old line" shows that LoadFromFile replaces the list rather than appending to
    // it.
    TStringList list{"old line"};
    list.LoadFromFile(Write(Bytes), Encoding);
    return list.Lines();
  }
  static void UseLocale(const char* Name) {
    ASSERT_NE(std::setlocale(LC_ALL, Name), nullptr)
        << "locale " << Name << " is missing; scripts/install-deps.sh test generates it";
  }
  std::filesystem::path FDir;
};

TEST_F(LoadFromFileTest, SplitsAtEveryKindOfLineEnd) {
  // Each of \n, \r\n and a lone \r ends a line; a final line end adds no empty line, "\n\r" counts
  // as two ends, and blanks and tabs inside a line are kept.
  const std::pair<std::string, Lines> rows[] = {
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\r\n", {"a", ""}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"", {}},
      {"  keep blanks\t\n", {"  keep blanks\t"}},
  };
  for (const auto& [bytes, lines] : rows) EXPECT_EQ(Load(bytes, &TEncoding::UTF8()), lines) << testing::PrintToString(bytes);
}

struct DecodeRow {
  const char* Locale;
  const char* Encoding;  // ASCII, UTF-8, ANSI or default
  std::string Bytes;
  std::string Text;
};

TEST_F(LoadFromFileTest, DecodesWithTheChosenEncoding) {
  const std::string eAcuteLatin1 = "caf\xe9";
  const std::string eAcuteUtf8 = "caf\xc3\xa9";
  const std::string bom = "\xef\xbb\xbf";
  // ASCII gives one '?' per byte above 127, mark bytes included; UTF-8 drops a leading mark; ANSI
  // decodes by the locale's charset, taking "C" as Latin-1; the default takes UTF-8, with or
  // without a mark, and two-byte text whose leading mark gives its byte order.
  const DecodeRow rows[] = {
      {"C", "ASCII", eAcuteUtf8, "caf??"},
      {"C", "ASCII", eAcuteLatin1, "caf?"},
      {"C", "ASCII", bom + "x", "???x"},
      {"C", "UTF-8", eAcuteUtf8, eAcuteUtf8},
      {"C", "UTF-8", bom + eAcuteUtf8, eAcuteUtf8},
      {"C", "UTF-8", eAcuteLatin1, "caf\xef\xbf\xbd"},  // U+FFFD for the stray byte
      {"fr_FR.ISO-8859-1", "ANSI", eAcuteLatin1, eAcuteUtf8},
      {"fr_FR.ISO-8859-1", "ANSI", "\xa4\xff", "\xc2\xa4\xc3\xbf"},
      {"C", "ANSI", eAcuteLatin1, eAcuteUtf8},
      {"de_DE.UTF-8", "ANSI", eAcuteUtf8, eAcuteUtf8},
      {"de_DE.UTF-8", "ANSI", eAcuteLatin1, "caf\xef\xbf\xbd"},
      {"C", "default", eAcuteUtf8, eAcuteUtf8},
      {"C", "default", bom + eAcuteUtf8, eAcuteUtf8},
      {"C", "default", std::string("\xff\xfe" "c\0a\0f\0\xe9\0", 10), eAcuteUtf8},
      {"C", "default", std::string("\xfe\xff\0c\0a\0f\0\xe9", 10), eAcuteUtf8},
  };
  for (const DecodeRow& r : rows) {
    SCOPED_TRACE(std::string(r.Locale) + " " + r.Encoding + " " + testing::PrintToString(r.Bytes));
    UseLocale(r.Locale);
    std::string name = r.Encoding;
    // A null encoding leaves LoadFromFile to choose one from the file's bytes, which the "default"
    // rows exercise.
    const TEncoding* enc = name == "ASCII" ? &TEncoding::ASCII()
                           : name == "UTF-8" ? &TEncoding::UTF8()
                           : name == "ANSI"  ? &TEncoding::ANSI()
                                             : nullptr;
    EXPECT_EQ(Load(r.Bytes, enc), Lines{r.Text});
  }
}

TEST_F(LoadFromFileTest, FilesThatCannotBeReadRaise) {
  TStringList list{"kept"};
  // A missing file, a folder and /proc/self/mem each throw EInOutError; the last opens but its
  // read fails, which must not be taken for end of file.
  EXPECT_THROW(list.LoadFromFile((FDir / "missing").string(), nullptr), EInOutError);
  EXPECT_THROW(list.LoadFromFile(FDir.string(), nullptr), EInOutError) << "a folder is not read as empty";
  EXPECT_THROW(list.LoadFromFile("/proc/self/mem", nullptr), EInOutError) << "a read error is no end of file";
  EXPECT_EQ(list.Lines(), Lines{"kept"}) << "a failed load leaves the list as it was";
}

// Saving: the file that takes the name is always a new one, so nothing
// planted under the name or in place of the folder is written through.
class SaveToFileTest : public LoadFromFileTest {
protected:
  static std::string Read(const std::filesystem::path& Path) {
    std::ifstream f(Path, std::ios::binary);
    // A missing file yields empty text, since the stream simply fails.
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // What the folder holds, sorted.
  static Lines Entries(const std::filesystem::path& Folder) {
    Lines names;
    // Only the names of direct children are listed, so a temporary file left beside the target
    // would show up here.
    for (const auto& e : std::filesystem::directory_iterator(Folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  const TStringList FList{"first", "zwei \xc3\xa4", ""};
  // This is what SaveToFile writes for FList with true: the mark, then each line followed by \n,
  // the empty last line giving a lone \n.
  const std::string FBytes = "\xef\xbb\xbf" "first\nzwei \xc3\xa4\n\n";
};

TEST_F(SaveToFileTest, WritesTheMarkAndEveryLineAndReplacesAnEarlierFile) {
  const auto path = FDir / "install.log";
  // The earlier text is longer than the saved one, so a save that overwrote without truncating
  // would leave its tail.
  std::ofstream(path) << "an older, longer text that must not shine through\n";
  FList.SaveToFile(path.string(), true);
  EXPECT_EQ(Read(path), FBytes);
  // symlink_status does not follow links, so this checks that the name now holds a regular file of
  // its own.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  // Passing false writes no mark, only the line and its \n.
  TStringList{"x"}.SaveToFile(path.string(), false);
  EXPECT_EQ(Read(path), "x\n");
  EXPECT_EQ(Entries(FDir), Lines{"install.log"}) << "no temporary file is left";
}

TEST_F(SaveToFileTest, ALinkUnderTheNameIsReplacedAndWhatItPointsToIsUntouched) {
  const auto victim = FDir / "victim";
  std::ofstream(victim) << "precious\n";
  // A mode other than the default lets the test see that the link's target keeps its permissions
  // as well as its content.
  std::filesystem::permissions(victim, std::filesystem::perms(0600));
  const auto path = FDir / "install.log";
  std::filesystem::create_symlink(victim, path);
  FList.SaveToFile(path.string(), true);
  EXPECT_EQ(Read(victim), "precious\n");
  EXPECT_EQ(std::filesystem::status(victim).permissions(), std::filesystem::perms(0600));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  EXPECT_EQ(Read(path), FBytes);

  // A dangling link too: the file is not made at the link's target.
  const auto nowhere = FDir / "nowhere";
  std::filesystem::remove(path);
  std::filesystem::create_symlink(nowhere, path);
  FList.SaveToFile(path.string(), true);
  // symlink_status on the dangling target shows nothing was created by following the link.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(nowhere)));
  EXPECT_EQ(Read(path), FBytes);
}

TEST_F(SaveToFileTest, AFolderThatIsALinkIsRefused) {
  const auto elsewhere = FDir / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  const auto logs = FDir / "logs";
  // The file's folder is itself a link; the save is refused with a message naming the file and the
  // reason, and nothing appears in the folder it points to.
  std::filesystem::create_directory_symlink(elsewhere, logs);
  try {
    FList.SaveToFile((logs / "install.log").string(), true);
    FAIL() << "saved through a linked folder";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + (logs / "install.log").string() +
                               "\". Its folder is a symbolic link");
  }
  EXPECT_EQ(Entries(elsewhere), Lines{});
}

TEST_F(SaveToFileTest, FailuresNameTheFileAndLeaveNothingBehind) {
  const auto folderInTheWay = FDir / "install.log";
  // With a folder under the target name, the system's reason follows the quoted file name; the
  // folder stays empty and no temporary file is left in FDir.
  std::filesystem::create_directory(folderInTheWay);
  try {
    FList.SaveToFile(folderInTheWay.string(), true);
    FAIL() << "saved over a folder";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + folderInTheWay.string() + "\". Is a directory");
  }
  EXPECT_EQ(Entries(FDir), Lines{"install.log"});
  EXPECT_EQ(Entries(folderInTheWay), Lines{});

  const auto missing = FDir / "missing" / "install.log";
  // A missing parent folder makes the save throw as well.
  EXPECT_THROW(FList.SaveToFile(missing.string(), true), EInOutError);
}

// The log file that grows while the window closes: one file per writer,
// never one that was there, written in pieces that are on disk at once.
TEST_F(SaveToFileTest, ANewFileNeverTakesTheNameOfAnotherAndGrowsInPlace) {
  const auto victim = FDir / "victim";
  std::ofstream(victim) << "precious\n";
  const auto path = FDir / "install.log";
  // Another run's file, and a link that another user planted.
  std::ofstream(path) << "the first run's log\n";
  std::filesystem::create_symlink(victim, FDir / "install-2.log");
  {
    // TNewFile takes the first free name, numbering from 2 before the extension: install.log is a
    // file and install-2.log a link, so it creates install-3.log, empty at first.
    Platform::TNewFile file(path.string());
    EXPECT_EQ(file.FileName(), (FDir / "install-3.log").string());
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file.FileName())));
    EXPECT_EQ(Read(file.FileName()), "");
    file.Append("\xef\xbb\xbf" "one\ntwo\n");
    // Each Append is in the file before it returns, so a separate stream reads it at once.
    EXPECT_EQ(Read(file.FileName()), "\xef\xbb\xbf" "one\ntwo\n") << "each piece is in the file at once";
    file.Append("three\n");
    EXPECT_EQ(Read(file.FileName()), "\xef\xbb\xbf" "one\ntwo\nthree\n") << "each piece is in the file at once";
    // Two writers of one second: the next gets the next name.
    EXPECT_EQ(Platform::TNewFile(path.string()).FileName(), (FDir / "install-4.log").string());
  }
  // Neither the earlier run's file nor the link's target was written.
  EXPECT_EQ(Read(path), "the first run's log\n");
  EXPECT_EQ(Read(victim), "precious\n");
  EXPECT_EQ(Entries(FDir), (Lines{"install-2.log", "install-3.log", "install-4.log", "install.log", "victim"}));

  // Without an extension the number goes at the end; a folder in the way
  // is a name that is taken too.
  std::filesystem::create_directory(FDir / "plain");
  // Without an extension the number is appended, and the existing folder "plain" counts as taken,
  // giving "plain-2".
  EXPECT_EQ(Platform::TNewFile((FDir / "plain").string()).FileName(), (FDir / "plain-2").string());
  // A missing parent folder makes the constructor throw, so no TNewFile exists without a file
  // behind it.
  EXPECT_THROW(Platform::TNewFile{(FDir / "missing" / "install.log").string()}, EInOutError);
}

// A disk that fills in the middle of a piece: the piece is taken back, so
// the file ends with a whole line, and what fits later still goes in.
TEST_F(SaveToFileTest, APieceThatDoesNotFitIsTakenBackWhole) {
  Platform::TNewFile file((FDir / "install.log").string());
  file.Append("\xef\xbb\xbf" "header\n");
  // The current limit is kept so it can be restored once the oversized piece has been tried.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The file-size limit stands in for the full disk: a write past it fails
  // with EFBIG instead of ending the process.
  const auto oldAction = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 100 bytes admits the 10-byte header and the later 5-byte "fits\n" but not the 201-byte piece.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    file.Append(std::string(200, 'x') + "\n");
  } catch (const EInOutError& e) {
    message = e.Message();
  }
  // Still under the limit, this works only because the failed piece was cut back, leaving the file
  // at its earlier 10 bytes.
  file.Append("fits\n");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldAction);
  // The message is "Cannot write file", the quoted name and the system's text for EFBIG.
  EXPECT_EQ(message, "Cannot write file \"" + (FDir / "install.log").string() + "\". File too large");
  EXPECT_EQ(Read(FDir / "install.log"), "\xef\xbb\xbf" "header\nfits\n");
}

}  // namespace
