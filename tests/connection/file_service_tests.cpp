// The client file service against real files: handles, "l:" paths, reads in
// blocks of 32768, writes, seeks, closes and 4GL include files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_manager.h"
#include "message_ids.h"
#include "messages_requests.h"
#include "messages_server.h"
#include "test_support.h"
#include "wire_test_util.h"

using namespace korvo::lib_base;
using wire_test::bytes;
using wire_test::hex;

namespace {

class FileService : public ::testing::Test {
 protected:
  plexa_test::TempDir dir;
  plexa_test::ScopedEnv tmp{"TMPDIR", dir.path()};
  // The service as the opt-out gives it: every path the user can reach.
  FileManager table{ServerFileAccess::kUnrestricted};
  FileManager* files = &table;

  std::string makeFile(const std::string& name, const std::string& content) {
    plexa_test::writeFile(dir.file(name), content);
    return dir.file(name);
  }

  // Decodes a server request from its fields, executes it, returns its answer body.
  template <class T>
  std::string serve(T& msg, const std::string& fields) {
    wire_test::readReply(msg, fields);
    EXPECT_TRUE(msg.execMessage(*files));
    return wire_test::body(msg);
  }

  static std::string cstr(const std::string& s) { return s + '\0'; }
};

}  // namespace

TEST_F(FileService, HandlesCountUpAndFailedOpensConsumeNone) {
  const std::string a = makeFile("a", "x");
  const int32_t h1 = files->fileOpen(a);
  ASSERT_GT(h1, 0);
  EXPECT_TRUE(files->fileClose(h1));
  EXPECT_EQ(files->fileOpen(dir.file("missing")), -1);
  EXPECT_EQ(files->fileCreate(dir.file("no/such/dir/f")), -1);
  const int32_t h2 = files->fileOpen(a);
  EXPECT_EQ(h2, h1 + 1);
}

TEST_F(FileService, LowerCaseLPrefixIsAClientPath) {
  EXPECT_EQ(FileManager::preparePath("l:\\home\\u\\a.prw"), "/home/u/a.prw");
  EXPECT_EQ(FileManager::preparePath("l:/tmp/p.ptm"), "/tmp/p.ptm");
  EXPECT_EQ(FileManager::preparePath("L:/tmp/x"), "L:/tmp/x");
  EXPECT_EQ(FileManager::preparePath("a\\b"), "a\\b");

  const std::string p = makeFile("p.ptm", "patch");
  std::string windowsForm = "l:" + p;
  for (char& c : windowsForm)
    if (c == '/') c = '\\';
  MessageFileOpen open(1);
  const std::string answer = serve(open, cstr(windowsForm) + bytes("00 00 00 00") + cstr(""));
  ASSERT_GT(open.handle.getValue(), 0);
  EXPECT_EQ(answer, wire_test::be32(static_cast<uint32_t>(open.handle.getValue())));
}

TEST_F(FileService, UpperCaseLPrefixIsOpenedAsRelativePath) {
  // "L:/x" names a relative path below the working directory.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ASSERT_EQ(mkdir("L:", 0755), 0);
  plexa_test::writeFile(dir.path() + "/L:/x", "rel");
  const int32_t h = files->fileOpen("L:/x");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_GT(h, 0);
  boost::asio::streambuf buf;
  EXPECT_EQ(files->fileRead(h, buf), 3);
  EXPECT_EQ(wire_test::contents(buf), "rel");
}

TEST_F(FileService, ReadsMoveAtMost32768Bytes) {
  std::string content(40000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  const std::string path = makeFile("big", content);
  MessageFileOpen open(1);
  serve(open, cstr(path) + bytes("00 00 00 00") + cstr(""));
  const int32_t h = open.handle.getValue();
  ASSERT_GT(h, 0);

  std::string received;
  for (int32_t expected : {32768, 7232, 0}) {
    SCOPED_TRACE(expected);
    MessageFileRead read(1);
    const std::string answer = serve(read, wire_test::be32(h) + wire_test::be32(100000));
    EXPECT_EQ(read.count.getValue(), expected);
    ASSERT_EQ(answer.size(), 8u + static_cast<std::size_t>(expected));
    EXPECT_EQ(answer.substr(0, 4), wire_test::be32(expected));
    EXPECT_EQ(answer.substr(4, 4), wire_test::be32(expected));
    received += answer.substr(8);
  }
  EXPECT_EQ(received, content);
}

TEST_F(FileService, SeeksFromStartCurrentAndEnd) {
  const std::string path = makeFile("s", "0123456789");
  const int32_t h = files->fileOpen(path);
  ASSERT_GT(h, 0);
  struct Case {
    int32_t origin;
    int32_t offset;
    uint32_t position;
  };
  const Case cases[] = {{2, 0, 10}, {7, 0, 10}, {0, 3, 3},
                        {1, 2, 5},  {2, -4, 6}, {0, -1, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.origin) + "/" + std::to_string(c.offset));
    MessageFileSeek seek(1);
    const std::string answer =
        serve(seek, wire_test::be32(h) + wire_test::be32(static_cast<uint32_t>(c.offset)) +
                        wire_test::be32(static_cast<uint32_t>(c.origin)));
    EXPECT_EQ(hex(answer), hex(wire_test::be32(c.position)));
  }
}

TEST_F(FileService, Seek64TakesLowWordOfLittleEndianOffset) {
  const std::string path = makeFile("s64", "0123456789");
  const int32_t h = files->fileOpen(path);
  ASSERT_GT(h, 0);
  MessageFileSeek64 seek(1);
  const std::string answer =
      serve(seek, wire_test::be32(h) + bytes("05 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(hex(answer), "00 00 00 00 00 00 00 05");
  boost::asio::streambuf buf;
  EXPECT_EQ(files->fileRead(h, buf), 5);
  EXPECT_EQ(wire_test::contents(buf), "56789");

  MessageFileSeek64 failed(1);
  EXPECT_EQ(hex(serve(failed, wire_test::be32(h) + bytes("FF FF FF FF 00 00 00 00 00 00 00 00"))),
            "FF FF FF FF FF FF FF FF");
}

TEST_F(FileService, FileCanBeRepositionedAfterReadingToTheEnd) {
  const std::string path = makeFile("r", "abc");
  const int32_t h = files->fileOpen(path);
  boost::asio::streambuf first;
  EXPECT_EQ(files->fileRead(h, first), 3);
  EXPECT_EQ(files->fileSeek(h, 0, 1), 1u);
  boost::asio::streambuf again;
  EXPECT_EQ(files->fileRead(h, again), 2);
  EXPECT_EQ(wire_test::contents(again), "bc");
}

TEST_F(FileService, CreateWriteAndReadBack) {
  std::string target = "l:" + dir.file("out.ptm");
  MessageFileCreate create(1);
  serve(create, cstr(target) + cstr("x"));
  const int32_t h = create.handle.getValue();
  ASSERT_GT(h, 0);
  MessageFileWrite write(1);
  EXPECT_EQ(hex(serve(write, wire_test::be32(h) + bytes("00 00 00 05 68 65 6C 6C 6F"))),
            "00 00 00 05");
  MessageFileWrite write2(1);
  serve(write2, wire_test::be32(h) + bytes("00 00 00 01 21"));
  MessageFileClose close(1);
  EXPECT_EQ(hex(serve(close, wire_test::be32(h))), "01");
  EXPECT_EQ(plexa_test::readFile(dir.file("out.ptm")), "hello!");

  // Creating again cuts the file to length 0.
  const int32_t again = files->fileCreate(dir.file("out.ptm"));
  ASSERT_GT(again, 0);
  files->fileClose(again);
  EXPECT_EQ(plexa_test::readFile(dir.file("out.ptm")), "");
}

TEST_F(FileService, UnknownHandlesAnswerNeutralValues) {
  const std::string unknown = wire_test::be32(0x7FFFFFF0);
  MessageFileRead read(1);
  EXPECT_EQ(hex(serve(read, unknown + bytes("00 00 00 10"))), "00 00 00 00 00 00 00 00");
  // Nothing reached a file, and the answer says so.
  MessageFileWrite write(1);
  EXPECT_EQ(hex(serve(write, unknown + bytes("00 00 00 02 61 62"))), "00 00 00 00");
  MessageFileSeek seek(1);
  EXPECT_EQ(hex(serve(seek, unknown + bytes("00 00 00 00 00 00 00 02"))), "00 00 00 00");
  MessageFileClose close(1);
  EXPECT_EQ(hex(serve(close, unknown)), "00");
  MessageFileOpen open(1);
  EXPECT_EQ(hex(serve(open, cstr(dir.file("none")) + bytes("00 00 00 00 00"))), "FF FF FF FF");
}

TEST_F(FileService, DoubleCloseAnswersOneAndLaterReadsNothing) {
  const int32_t h = files->fileOpen(makeFile("c", "data"));
  ASSERT_GT(h, 0);
  for (int i = 0; i < 2; ++i) {
    MessageFileClose close(1);
    EXPECT_EQ(hex(serve(close, wire_test::be32(h))), "01");
  }
  boost::asio::streambuf buf;
  EXPECT_EQ(files->fileRead(h, buf), 0);
  EXPECT_EQ(buf.size(), 0u);
}

TEST_F(FileService, IncludeFilesComeFromThe4glSourceDirectory) {
  makeFile("empty.ch", "");
  makeFile("defs.ch", "#define A 1");
  files->setSource4glFolder(dir.path());
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"empty.ch", bytes("00 00 00 02 0D 0A 00 01")},
      {"defs.ch", bytes("00 00 00 0D") + "#define A 1\r\n" + bytes("00 01")},
      {"missing.ch", bytes("00 00 00 00") + "Failed to open include file" + bytes("00 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message4GLDbgGetInclude include(1);
    EXPECT_EQ(hex(serve(include, cstr(c.name))), hex(c.answer));
  }
}

// ------------------------------------------------- what the task grants

namespace {

// A task's folders, a folder outside all of them with a prepared file, and
// a table that grants what a task of each kind grants.
class TaskFileService : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub :
         {"read", "read/deeper", "download", "download/sub", "include", "source", "outside"})
      ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0755), 0);
    plexa_test::writeFile(secret(), "secret bytes");
    plexa_test::writeFile(dir.file("read/a.prw"), "source");
    plexa_test::writeFile(dir.file("include/defs.ch"), "#define X 1");
    plexa_test::writeFile(dir.file("source/local.ch"), "#define L 1");
    files.allowReadsBelow(dir.file("read"));
    files.allowIncludeFolders(dir.file("include") + ";");
    files.setSource4glFolder(dir.file("source"));
  }

  std::string secret() const { return dir.file("outside/secret"); }
  std::string outsideText(const std::string& what, const std::string& path) const {
    return "The server asked to " + what + " " + path +
           ", outside the folders of this task; refused.";
  }
  std::string include(const std::string& name, bool* found) {
    boost::asio::streambuf content;
    std::string error;
    *found = files.readInclude(name, content, error);
    return wire_test::contents(content);
  }

  plexa_test::TempDir dir;
  std::vector<std::string> reports;
  FileManager files{ServerFileAccess::kTask,
                    [this](const std::string& t) { reports.push_back(t); }};
};

}  // namespace

TEST_F(TaskFileService, OpensOutsideTheTaskAreRefusedAndReported) {
  ASSERT_EQ(symlink(secret().c_str(), dir.file("read/link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("read/fifo").c_str(), 0600), 0);
  std::string backslashed = dir.file("read/deeper/../a.prw");
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  struct Case {
    std::string path;
    bool granted;
    std::string report;  // empty: nothing reported
  };
  const Case cases[] = {
      {dir.file("read/a.prw"), true, ""},
      {"l:" + backslashed, true, ""},
      {dir.file("include/defs.ch"), true, ""},
      {dir.file("read/missing.prw"), false, ""},
      {secret(), false, outsideText("open", secret())},
      {"l:" + dir.file("read/../outside/secret"), false, outsideText("open", secret())},
      {dir.file("read/link"), false, outsideText("open", dir.file("read/link"))},
      {dir.file("outside/missing"), false, outsideText("open", dir.file("outside/missing"))},
      {dir.file("read/fifo"), false,
       "The server asked to open " + dir.file("read/fifo") +
           ", which is not a regular file; refused."},
      {dir.file("read/deeper"), false,
       "The server asked to open " + dir.file("read/deeper") +
           ", which is not a regular file; refused."},
      {"/dev/zero", false, outsideText("open", "/dev/zero")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    reports.clear();
    const int32_t h = files.fileOpen(c.path);
    EXPECT_EQ(h > 0, c.granted);
    if (c.report.empty())
      EXPECT_TRUE(reports.empty()) << reports.front();
    else
      EXPECT_EQ(reports, std::vector<std::string>{c.report});
  }
  // A file named to the server may be read, wherever it is.
  files.allowRead(secret());
  EXPECT_GT(files.fileOpen(secret()), 0);
}

TEST_F(TaskFileService, CreatesOnlyDirectlyInsideTheDownloadFolder) {
  const std::string planted = dir.file("outside/target");
  plexa_test::writeFile(planted, "keep me");
  ASSERT_EQ(symlink(planted.c_str(), dir.file("download/link.ptm").c_str()), 0);
  struct Case {
    std::string path;
    std::string report;
  };
  const Case cases[] = {
      {secret(), outsideText("create", secret())},
      {"l:" + dir.file("download/../outside/secret"), outsideText("create", secret())},
      {dir.file("download/sub/p.ptm"), outsideText("create", dir.file("download/sub/p.ptm"))},
      {dir.file("download/p.ptm"),
       outsideText("create", dir.file("download/p.ptm"))},  // not yet granted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    reports.clear();
    EXPECT_EQ(files.fileCreate(c.path), -1);
    EXPECT_EQ(reports, std::vector<std::string>{c.report});
  }
  EXPECT_EQ(plexa_test::readFile(secret()), "secret bytes");

  files.allowDownloadsIn(dir.file("download") + "/");
  reports.clear();
  EXPECT_EQ(files.fileCreate(dir.file("download/link.ptm")), -1);
  EXPECT_EQ(reports,
            std::vector<std::string>{"The server asked to create " + dir.file("download/link.ptm") +
                                     ", a symbolic link; refused."});
  EXPECT_EQ(plexa_test::readFile(planted), "keep me");

  const int32_t h = files.fileCreate("l:" + dir.file("download/p.ptm"));
  ASSERT_GT(h, 0);
  // What the task received may be read back.
  EXPECT_GT(files.fileOpen(dir.file("download/p.ptm")), 0);
  files.endDownloads();
  EXPECT_EQ(files.fileCreate(dir.file("download/q.ptm")), -1);
}

TEST_F(TaskFileService, IncludesStayInsideTheSourceAndIncludeFolders) {
  ASSERT_EQ(symlink(secret().c_str(), dir.file("source/evil.ch").c_str()), 0);
  // A folder whose name merely starts with the source folder's is outside it.
  ASSERT_EQ(mkdir(dir.file("source-old").c_str(), 0755), 0);
  plexa_test::writeFile(dir.file("source-old/old.ch"), "secret of the old project");
  ASSERT_EQ(symlink("../source-old/old.ch", dir.file("source/sibling.ch").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("source/fifo.ch").c_str(), 0600), 0);
  struct Case {
    std::string name;
    bool found;
    bool reported;
  };
  const Case cases[] = {
      {"local.ch", true, false},
      {"../include/defs.ch", true, false},
      {"../read/a.prw", true, false},  // the folder the task reads anyway
      {"missing.ch", false, false},
      {"sibling.ch", false, true},
      {"../source-old/old.ch", false, true},
      {"../outside/secret", false, true},
      {"../../../../../../../../.." + secret(), false, true},
      {secret(), false, true},
      {"evil.ch", false, true},
      {"fifo.ch", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    bool found = false;
    const std::string content = include(c.name, &found);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(reports.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(content.find("secret"), std::string::npos);
  }
}

TEST_F(TaskFileService, AtMost256FilesAreOpenAndOneReportSaysSo) {
  const std::string file = dir.file("read/a.prw");
  std::vector<int32_t> handles;
  for (int i = 0; i < 1200; ++i) handles.push_back(files.fileOpen(file));
  EXPECT_EQ(std::count_if(handles.begin(), handles.end(), [](int32_t h) { return h > 0; }), 256);
  EXPECT_EQ(handles[256], -1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "The server asked to open " + file +
                            " with 256 files of this task already open; refused.");
  // A close makes room again.
  EXPECT_TRUE(files.fileClose(handles[0]));
  EXPECT_EQ(files.fileOpen(file), 257);
}

TEST_F(TaskFileService, CleanUpRemovesOnlyUnclosedFilesThisTableMade) {
  files.allowDownloadsIn(dir.file("download"));
  const std::string before = dir.file("download/existing.ptm");
  plexa_test::writeFile(before, "older");
  const std::string fresh = dir.file("download/fresh.ptm");
  const std::string done = dir.file("download/done.ptm");
  ASSERT_GT(files.fileCreate(before), 0);
  ASSERT_GT(files.fileCreate(fresh), 0);
  const int32_t h = files.fileCreate(done);
  boost::asio::streambuf data;
  std::ostream(&data) << "whole";
  EXPECT_EQ(files.fileWrite(h, data, 5), 5);
  EXPECT_EQ(files.downloadState(fresh), FileManager::DownloadState::kOpen);
  EXPECT_TRUE(files.fileClose(h));
  EXPECT_EQ(files.downloadState(done), FileManager::DownloadState::kComplete);

  files.closeAll();
  EXPECT_TRUE(plexa_test::fileExists(before)) << "a file older than the run was removed";
  EXPECT_FALSE(plexa_test::fileExists(fresh));
  EXPECT_EQ(plexa_test::readFile(done), "whole");
  EXPECT_EQ(files.downloadState(fresh), FileManager::DownloadState::kFailed);
  // Discarding never touches a file the table did not make.
  files.discardDownload(before);
  EXPECT_TRUE(plexa_test::fileExists(before));
  files.discardDownload(done);
  EXPECT_FALSE(plexa_test::fileExists(done));
}

TEST(ServerFileAccessSetting, OnlyUnrestrictedOrNothingIsAccepted) {
  struct Case {
    const char* value;  // nullptr: unset
    bool valid;
    ServerFileAccess access;
  };
  const Case cases[] = {{nullptr, true, ServerFileAccess::kTask},
                        {"", true, ServerFileAccess::kTask},
                        {"unrestricted", true, ServerFileAccess::kUnrestricted},
                        {"Unrestricted", false, ServerFileAccess::kTask},
                        {"yes", false, ServerFileAccess::kTask}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    plexa_test::ScopedEnv env("PLEXAC_SERVER_FILES", c.value ? c.value : "");
    if (!c.value) ::unsetenv("PLEXAC_SERVER_FILES");
    if (c.valid)
      EXPECT_EQ(serverFileAccessFromEnvironment(), c.access);
    else
      EXPECT_THROW(serverFileAccessFromEnvironment(), std::invalid_argument);
  }
}

TEST_F(FileService, FailedWritesAnswerWhatReachedTheFileAndAreReported) {
  std::vector<std::string> reports;
  table.setReporter([&](const std::string& t) { reports.push_back(t); });
  const int32_t h = files->fileCreate("/dev/full");
  if (h < 0) GTEST_SKIP() << "no /dev/full";
  MessageFileWrite write(1);
  EXPECT_EQ(hex(serve(write, wire_test::be32(h) + bytes("00 00 00 03 61 62 63"))), "00 00 00 00");
  MessageFileWrite again(1);
  serve(again, wire_test::be32(h) + bytes("00 00 00 01 61"));
  EXPECT_EQ(reports,
            std::vector<std::string>{"Could not write /dev/full: No space left on device"});
  EXPECT_EQ(files->downloadState("/dev/full"), FileManager::DownloadState::kFailed);
}

TEST(FileTables, Source4glFolderBelongsToOneTable) {
  FileManager first;
  FileManager second;
  first.setSource4glFolder("/src/a");
  EXPECT_EQ(first.source4glFolder(), "/src/a");
  EXPECT_EQ(second.source4glFolder(), "");
}
