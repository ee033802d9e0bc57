// The client file service against real files: handles, "l:" paths, reads in
// blocks of 32768, writes, seeks, closes and 4GL include files.
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// Fixture for the file service: each test gets its own temporary directory, and TMPDIR points at
// it while the test runs.
class FileService : public ::testing::Test {
 protected:
  plexa_test::TempDir dir;
  plexa_test::ScopedEnv tmp{"TMPDIR", dir.path()};
  // The manager is one instance shared by all tests, so its handle counter carries over between
  // tests; the tests check returned handles only against each other or against zero.
  FileManager* files = FileManager::getInstance();

  std::string makeFile(const std::string& name, const std::string& content) {
    plexa_test::writeFile(dir.file(name), content);
    return dir.file(name);
  }

  // Decodes a server request from its fields, executes it, returns its answer body.
  template <class T>
  std::string serve(T& msg, const std::string& fields) {
    // Fills the request from the given field bytes as if they came off the wire; execMessage then
    // performs the operation on the real file system.
    wire_test::readReply(msg, fields);
    EXPECT_TRUE(msg.execMessage());
    return wire_test::body(msg);
  }

  // Text fields on the wire end in a NUL byte, so each text passed to a request goes through this.
  static std::string cstr(const std::string& s) { return s + '\0'; }
};

}  // namespace

TEST_F(FileService, HandlesCountUpAndFailedOpensConsumeNone) {
  const std::string a = makeFile("a", "x");
  const int32_t h1 = files->fileOpen(a);
  ASSERT_GT(h1, 0);
  EXPECT_TRUE(files->fileClose(h1));
  // A failed open and a failed create both answer -1.
  EXPECT_EQ(files->fileOpen(dir.file("missing")), -1);
  EXPECT_EQ(files->fileCreate(dir.file("no/such/dir/f")), -1);
  const int32_t h2 = files->fileOpen(a);
  // Only the two failed calls ran between the opens, so if either had used up a handle number, h2
  // would be h1 + 2 or more.
  EXPECT_EQ(h2, h1 + 1);
}

TEST_F(FileService, LowerCaseLPrefixIsAClientPath) {
  // Only a lower-case "l:" prefix is stripped and has its backslashes turned into slashes; "L:"
  // and unprefixed paths come back unchanged.
  EXPECT_EQ(FileManager::preparePath("l:\\home\\u\\a.prw"), "/home/u/a.prw");
  EXPECT_EQ(FileManager::preparePath("l:/tmp/p.ptm"), "/tmp/p.ptm");
  EXPECT_EQ(FileManager::preparePath("L:/tmp/x"), "L:/tmp/x");
  EXPECT_EQ(FileManager::preparePath("a\\b"), "a\\b");

  const std::string p = makeFile("p.ptm", "patch");
  std::string windowsForm = "l:" + p;
  // Puts the real temporary path into backslash form, so the conversion is exercised on a file
  // that exists.
  for (char& c : windowsForm)
    if (c == '/') c = '\\';
  MessageFileOpen open(1);
  // Open request fields: the path, a 32-bit mode of 0 and an empty second text; the answer is only
  // the new handle as a big-endian 32-bit value.
  const std::string answer = serve(open, cstr(windowsForm) + bytes("00 00 00 00") + cstr(""));
  ASSERT_GT(open.handle.getValue(), 0);
  EXPECT_EQ(answer, wire_test::be32(static_cast<uint32_t>(open.handle.getValue())));
}

TEST_F(FileService, UpperCaseLPrefixIsOpenedAsRelativePath) {
  // "L:/x" names a relative path below the working directory.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // "L:/x" is resolved against the working directory, so the test moves into the temp dir and
  // makes a directory literally named "L:".
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ASSERT_EQ(mkdir("L:", 0755), 0);
  plexa_test::writeFile(dir.path() + "/L:/x", "rel");
  const int32_t h = files->fileOpen("L:/x");
  // The old directory is restored before ASSERT_GT, whose early return would otherwise leave the
  // process in the temp directory.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_GT(h, 0);
  boost::asio::streambuf buf;
  EXPECT_EQ(files->fileRead(h, buf), 3);
  EXPECT_EQ(wire_test::contents(buf), "rel");
}

TEST_F(FileService, ReadsMoveAtMost32768Bytes) {
  std::string content(40000, '\0');
  // The values repeat every 251 bytes, which does not divide 32768, so a block delivered twice or
  // out of order changes the reassembled content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  const std::string path = makeFile("big", content);
  MessageFileOpen open(1);
  serve(open, cstr(path) + bytes("00 00 00 00") + cstr(""));
  const int32_t h = open.handle.getValue();
  ASSERT_GT(h, 0);

  std::string received;
  // The 40000 bytes arrive as 32768, then 40000 - 32768 = 7232, and a third read at end of file
  // answers 0.
  for (int32_t expected : {32768, 7232, 0}) {
    SCOPED_TRACE(expected);
    MessageFileRead read(1);
    // Each read asks for 100000 bytes; the answer is still capped at 32768.
    const std::string answer = serve(read, wire_test::be32(h) + wire_test::be32(100000));
    EXPECT_EQ(read.count.getValue(), expected);
    // The answer is the count twice, as two big-endian 32-bit values, followed by that many data
    // bytes.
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
  // Each case is {origin, offset, expected position}. The cases run in order on one handle, so
  // origin 1 counts from where the previous case stopped: 0/3 gives 3, then 1/2 gives 3 + 2 = 5.
  // Origin 7 answers 10, the same as origin 2 (end), and -1 from the start answers 0xFFFFFFFF.
  const Case cases[] = {{2, 0, 10}, {7, 0, 10}, {0, 3, 3}, {1, 2, 5}, {2, -4, 6}, {0, -1, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.origin) + "/" + std::to_string(c.offset));
    MessageFileSeek seek(1);
    // Request fields are the handle, the offset and the origin, each a big-endian 32-bit value;
    // the answer is the resulting position.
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
  // After the handle come 12 bytes: an 8-byte little-endian offset whose low word is 5, then the
  // origin 0. The answer is position 5 as a big-endian 64-bit value, and the next read starts
  // there.
  const std::string answer = serve(seek, wire_test::be32(h) + bytes("05 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(hex(answer), "00 00 00 00 00 00 00 05");
  boost::asio::streambuf buf;
  EXPECT_EQ(files->fileRead(h, buf), 5);
  EXPECT_EQ(wire_test::contents(buf), "56789");

  MessageFileSeek64 failed(1);
  // A low word of FF FF FF FF reads as offset -1 from the start; the failed seek answers all ones
  // in 8 bytes.
  EXPECT_EQ(hex(serve(failed, wire_test::be32(h) + bytes("FF FF FF FF 00 00 00 00 00 00 00 00"))),
            "FF FF FF FF FF FF FF FF");
}

TEST_F(FileService, FileCanBeRepositionedAfterReadingToTheEnd) {
  const std::string path = makeFile("r", "abc");
  const int32_t h = files->fileOpen(path);
  boost::asio::streambuf first;
  EXPECT_EQ(files->fileRead(h, first), 3);
  // The seek answers the new position 1, and the next read returns the 2 bytes after it, so a
  // handle read to the end can still be moved.
  EXPECT_EQ(files->fileSeek(h, 0, 1), 1u);
  boost::asio::streambuf again;
  EXPECT_EQ(files->fileRead(h, again), 2);
  EXPECT_EQ(wire_test::contents(again), "bc");
}

TEST_F(FileService, CreateWriteAndReadBack) {
  std::string target = "l:" + dir.file("out.ptm");
  MessageFileCreate create(1);
  // Create request: the "l:" path and a second text; the new handle is left in create.handle.
  serve(create, cstr(target) + cstr("x"));
  const int32_t h = create.handle.getValue();
  ASSERT_GT(h, 0);
  MessageFileWrite write(1);
  // Write fields: the handle, a big-endian length of 5, then the 5 data bytes; the answer repeats
  // the length that was written.
  EXPECT_EQ(hex(serve(write, wire_test::be32(h) + bytes("00 00 00 05 68 65 6C 6C 6F"))), "00 00 00 05");
  MessageFileWrite write2(1);
  // The second write adds 1 byte where the first stopped, so the file holds the 6 bytes checked
  // below.
  serve(write2, wire_test::be32(h) + bytes("00 00 00 01 21"));
  MessageFileClose close(1);
  // A successful close answers the single byte 01.
  EXPECT_EQ(hex(serve(close, wire_test::be32(h))), "01");
  EXPECT_EQ(plexa_test::readFile(dir.file("out.ptm")), "hello!");

  // Creating again cuts the file to length 0.
  const int32_t again = files->fileCreate(dir.file("out.ptm"));
  ASSERT_GT(again, 0);
  files->fileClose(again);
  EXPECT_EQ(plexa_test::readFile(dir.file("out.ptm")), "");
}

TEST_F(FileService, UnknownHandlesAnswerNeutralValues) {
  // A handle with no open file behind it: instead of failing, the requests answer neutral values.
  // Read gives two zero counts, write echoes the requested length 2, seek gives position 0 and
  // close gives 00.
  const std::string unknown = wire_test::be32(0x7FFFFFF0);
  MessageFileRead read(1);
  EXPECT_EQ(hex(serve(read, unknown + bytes("00 00 00 10"))), "00 00 00 00 00 00 00 00");
  MessageFileWrite write(1);
  EXPECT_EQ(hex(serve(write, unknown + bytes("00 00 00 02 61 62"))), "00 00 00 02");
  MessageFileSeek seek(1);
  EXPECT_EQ(hex(serve(seek, unknown + bytes("00 00 00 00 00 00 00 02"))), "00 00 00 00");
  MessageFileClose close(1);
  EXPECT_EQ(hex(serve(close, unknown)), "00");
  MessageFileOpen open(1);
  // Opening a missing file answers -1, as FF FF FF FF.
  EXPECT_EQ(hex(serve(open, cstr(dir.file("none")) + bytes("00 00 00 00 00"))), "FF FF FF FF");
}

TEST_F(FileService, DoubleCloseAnswersOneAndLaterReadsNothing) {
  const int32_t h = files->fileOpen(makeFile("c", "data"));
  ASSERT_GT(h, 0);
  for (int i = 0; i < 2; ++i) {
    MessageFileClose close(1);
    // Both closes answer 01, so closing the same handle twice is not reported as an error.
    EXPECT_EQ(hex(serve(close, wire_test::be32(h))), "01");
  }
  boost::asio::streambuf buf;
  // After the close, a read on the handle returns 0 and appends nothing to the buffer.
  EXPECT_EQ(files->fileRead(h, buf), 0);
  EXPECT_EQ(buf.size(), 0u);
}

TEST_F(FileService, IncludeFilesComeFromThe4glSourceDirectory) {
  makeFile("empty.ch", "");
  makeFile("defs.ch", "#define A 1");
  // The source directory is a static setting of the compile message, so the test clears it at the
  // end to keep it out of later tests.
  MessageDbgCompile4gl::setPathSource4gl(dir.path());
  struct Case {
    const char* name;
    std::string answer;
  };
  // Each answer is a big-endian length, the text, then two trailing bytes. File content gets CRLF
  // appended: "#define A 1" (11 bytes) gives length 13 and an empty file gives length 2, both
  // ending in 00 01. A missing file answers length 0, the error text and 00 00.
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
  MessageDbgCompile4gl::setPathSource4gl("");
}
