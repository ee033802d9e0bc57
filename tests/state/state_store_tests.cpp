// The sealed state store: loading, expiry, damaged and foreign files, keys,
// and how the file is written.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "log.h"
#include "sealing.h"
#include "state.h"
#include "test_support.h"

namespace {

using korvo::basic::State;
using korvo::basic::StateEnv;
using plexa_test::readFile;
using plexa_test::TempDir;
using plexa_test::writeFile;
namespace pt = boost::posix_time;

// The log goes to a folder of its own for the whole process; each test gets a
// fresh TMPDIR for its state file.
class LogEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test. The log file's folder is fixed when initLogging is called here, so
  // tests that later point TMPDIR elsewhere still write to this log. `env_` keeps this TMPDIR set
  // until the environment is destroyed.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    env_ = std::make_unique<plexa_test::ScopedEnv>("TMPDIR", dir_->path());
    korvo::initLogging();
    logFile_ = dir_->file("PlexaDebugBridgeC_0.log");
  }
  static std::string logText() {
    // Returns empty text until something has been logged and the file exists.
    return plexa_test::fileExists(logFile_) ? readFile(logFile_) : std::string();
  }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<plexa_test::ScopedEnv> env_;
  static std::string logFile_;
};
std::string LogEnvironment::logFile_;
// gtest takes ownership of the environment. The constant exists only so that the registration runs
// during static initialization, before main starts the tests.
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Caps the address space of the process while it exists.
class AddressSpaceLimit {
 public:
  // Only the soft limit is changed, and only lowered: it becomes the current size plus `extra`,
  // unless it is already below that. For example, 300 MiB in use with 2 GiB extra caps it at about
  // 2.3 GiB. The getrlimit and setrlimit results are not checked.
  explicit AddressSpaceLimit(std::size_t extra) {
    ::getrlimit(RLIMIT_AS, &saved_);
    rlimit capped = saved_;
    const rlim_t wanted = static_cast<rlim_t>(currentSize() + extra);
    if (capped.rlim_cur == RLIM_INFINITY || capped.rlim_cur > wanted) capped.rlim_cur = wanted;
    ::setrlimit(RLIMIT_AS, &capped);
  }
  // Restores both limits exactly as they were read.
  ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &saved_); }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

 private:
  // Reads the "VmSize:" value, given in KiB, from /proc/self/status. It returns 0 when the field
  // is not found, in which case the cap is `extra` alone.
  static std::size_t currentSize() {
    std::ifstream status("/proc/self/status");
    std::string word;
    std::size_t kib = 0;
    while (status >> word) {
      if (word == "VmSize:") {
        status >> kib;
        break;
      }
    }
    return kib * 1024;
  }
  rlimit saved_{};
};

// 88 copies of one letter followed by "="; different letters give different texts, which is all
// the tests compare.
std::string cipherOf(char c) { return std::string(88, c) + "="; }

// A version-17 text archive of a store with one entry, as an older client
// wrote it.
std::string version17Archive(const pt::ptime& created, const std::string& key,
                             const std::string& params, const std::string& cipher) {
  const pt::time_duration t = created.time_of_day();
  std::ostringstream out;
  out << "22 serialization::archive 17 0 0 16 /tmp/state_c.bin 0 0 1 1 0 0 0 " << key.size() << ' '
      << key << " 0 0 " << params.size() << ' ' << params << " 0 " << cipher.size() << ' ' << cipher
      << " 0 0 0 0 8 " << boost::gregorian::to_iso_string(created.date()) << " 0 1 0 " << t.hours()
      << ' ' << t.minutes() << ' ' << t.seconds() << " 0";
  return out.str();
}

// A test simulates successive runs by calling fresh(), which replaces the store so the next init()
// starts from disk alone.
class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { store_.reset(); }

  // The store of the run under test; fresh() starts the next run's store.
  State* current() { return store_.get(); }
  void fresh() { store_ = std::make_unique<State>(); }

  // The state file lives in the per-test TMPDIR.
  std::string stateFile() const { return dir_.file("state_c.bin"); }
  // Seals under the same pass phrase the store uses, so the text reaches the archive reader
  // instead of failing at unsealing.
  void writeSealed(const std::string& plain) {
    writeFile(stateFile(), korvo::sealText(plain, korvo::statePassPhrase()));
  }
  // The log is shared by the whole process, so a test records its size first and reads only what
  // was added after.
  std::string logSince(std::size_t start) const {
    const std::string text = LogEnvironment::logText();
    return start < text.size() ? text.substr(start) : std::string();
  }
  // One-second resolution, the same precision the archive stores for the creation time.
  static pt::ptime now() { return pt::second_clock::local_time(); }

  TempDir dir_;
  plexa_test::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
  std::unique_ptr<State> store_;
};

// init() with no file yields an empty store and creates nothing. save() then creates a regular
// file with mode 0600 that holds a sealed text ending in '='. Unsealed, it is a text archive with
// no final newline, holding the upper-cased key "MYHOST1234ENV01" after its length 15 and the
// current path after its length.
TEST_F(StateStoreTest, MissingFileGivesEmptyStoreAndSaveCreatesOwnerOnlyFile) {
  current()->init();
  State* state = current();
  EXPECT_EQ(state->getStateFile(), stateFile());
  EXPECT_EQ(state->size(), 0u);
  EXPECT_FALSE(plexa_test::fileExists(stateFile()));

  state->addState("myhost", "1234", "env01", "-a -b", cipherOf('A'));
  state->save();
  struct stat st {};
  ASSERT_EQ(::lstat(stateFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string sealed = readFile(stateFile());
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.back(), '=');
  const std::string plain = korvo::unsealText(sealed, korvo::statePassPhrase());
  EXPECT_EQ(plain.rfind("22 serialization::archive ", 0), 0u) << plain;
  EXPECT_NE(plain.find("15 MYHOST1234ENV01 "), std::string::npos) << plain;
  EXPECT_NE(plain.find(" " + std::to_string(stateFile().size()) + " " + stateFile() + " "),
            std::string::npos)
      << plain;
  EXPECT_NE(plain.back(), '\n');
}

// The creation time survives the round trip. hasEnviroment matches regardless of case and makes
// the match the last state, whose params and reserved flag were loaded as saved.
TEST_F(StateStoreTest, SavedStoreLoadsInTheNextRun) {
  State* state = current();
  state->init();
  state->addState("myhost", "1234", "env01", "-a -b c", cipherOf('A'));
  state->addState("other", "1", "e", "", cipherOf('B'));
  const pt::ptime created = state->getCreated();
  state->save();

  fresh();
  current()->init();
  state = current();
  ASSERT_EQ(state->size(), 2u);
  EXPECT_EQ(state->getCreated(), created);
  ASSERT_TRUE(state->hasEnviroment("MyHost", "1234", "ENV01", cipherOf('A')));
  ASSERT_NE(state->getLastState(), nullptr);
  EXPECT_EQ(state->getLastState()->getSrcprepParams(), "-a -b c");
  EXPECT_FALSE(state->getLastState()->getReservedFlag());
}

// Loading and saving again must produce the same archive text, creation time and entry order
// included.
TEST_F(StateStoreTest, LoadedStoreIsWrittenBackByteForByte) {
  State* state = current();
  state->init();
  state->addState("myhost", "1234", "env01", "-a -b c", cipherOf('A'));
  state->save();
  const std::string first = korvo::unsealText(readFile(stateFile()), korvo::statePassPhrase());

  fresh();
  current()->init();
  ASSERT_EQ(current()->size(), 1u);
  current()->save();
  EXPECT_EQ(korvo::unsealText(readFile(stateFile()), korvo::statePassPhrase()), first);
}

// An empty file is removed without any log line.
TEST_F(StateStoreTest, EmptyFileIsDeletedSilently) {
  writeFile(stateFile(), "");
  const std::size_t logStart = LogEnvironment::logText().size();
  current()->init();
  EXPECT_FALSE(plexa_test::fileExists(stateFile()));
  EXPECT_EQ(current()->size(), 0u);
  EXPECT_EQ(logSince(logStart), "");
}

// A text sealed under another pass phrase fails at unsealing: it is logged as a cipher error, the
// file is deleted, and the store stays empty with the current path.
TEST_F(StateStoreTest, FileSealedOnAnotherMachineIsLoggedAndDeleted) {
  const std::string plain =
      version17Archive(now() - pt::hours(1), "MYHOST1234ENV01", "-a", cipherOf('A'));
  const std::string foreignPhrase = "another-machine-id" + std::string("Hm4Tb&*^Wq8705^&*6Rk3p9");
  writeFile(stateFile(), korvo::sealText(plain, foreignPhrase));
  const std::size_t logStart = LogEnvironment::logText().size();

  current()->init();
  EXPECT_FALSE(plexa_test::fileExists(stateFile()));
  EXPECT_EQ(current()->size(), 0u);
  EXPECT_EQ(current()->getStateFile(), stateFile());
  const std::string log = logSince(logStart);
  EXPECT_NE(log.find("] - Exception on State:\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] - Error on Cipher.\n"), std::string::npos) << log;
}

// One damaged file: its content, whether to seal it first, and a piece of the expected log text.
struct DamagedCase {
  const char* name;
  bool sealed;  // content is sealed under the state pass phrase
  std::string content;
  // The empty default is found at position 0 of any text, so cases that leave it out check only
  // the general exception line.
  std::string logged = {};  // part of the error text logged, when it matters
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedFileTest : public StateStoreTest, public ::testing::WithParamInterface<DamagedCase> {};

// The limit applies only around init() and is lifted before the checks. After init() the file must
// be gone and the store must still name the current path.
TEST_P(DamagedFileTest, IsLoggedAndDeleted) {
  const DamagedCase& c = GetParam();
  if (c.sealed) {
    writeSealed(c.content);
  } else {
    writeFile(stateFile(), c.content);
  }
  const std::size_t logStart = LogEnvironment::logText().size();

  {
    // A length taken at its word would reserve gigabytes; should that ever
    // happen again, it fails here at once instead of taking the machine's memory.
    AddressSpaceLimit limit(std::size_t(2) << 30);
    current()->init();
  }
  EXPECT_FALSE(plexa_test::fileExists(stateFile()));
  EXPECT_EQ(current()->getStateFile(), stateFile());
  const std::string log = logSince(logStart);
  EXPECT_NE(log.find("] - Exception on State:\n"), std::string::npos) << log;
  EXPECT_NE(log.find(c.logged), std::string::npos) << log;
}

// A declared length is read as an unsigned 64-bit count, so -1 appears as 18446744073709551615
// (2^64 - 1). The messages compare the declared size with what is left of the input: 9 against
// "20240102", which is 8 bytes, and 15000000000 against "AAAA", which is 4.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFileTest,
    ::testing::Values(
        DamagedCase{"NotBase64", false, "this is not a sealed text"},
        DamagedCase{"BlockShorterThanHeader", false, "QUJDREVG="},
        DamagedCase{"NotAnArchive", true, "hello world"},
        DamagedCase{"TruncatedArchive", true, "22 serialization::archive 17 0 0 16 /tmp/sta"},
        DamagedCase{"NewerArchiveVersion", true,
                    "22 serialization::archive 99 0 0 16 /tmp/state_c.bin 0 0 0 1 0"},
        // Declared sizes far beyond the input, in every kind of place that
        // holds one: the header, a member of the store, an entry, the date and
        // the map's bucket count.
        DamagedCase{"HugeSignatureLength", true, "15000000000 serialization::archive 17 0 0",
                    "declares a text of 15000000000 bytes where "},
        DamagedCase{"HugeStateFileLength", true,
                    "22 serialization::archive 17 0 0 15000000000 /tmp/state_c.bin 0 0 0 1 0 0 0",
                    "declares a text of 15000000000 bytes where "},
        DamagedCase{"HugeEntryText", true,
                    "22 serialization::archive 17 0 0 16 /tmp/state_c.bin 0 0 1 1 0 0 0 15 "
                    "MYHOST1234ENV01 0 0 2 -a 0 15000000000 AAAA",
                    "declares a text of 15000000000 bytes where 4 are left"},
        DamagedCase{
            "NegativeDateLength", true,
            "22 serialization::archive 17 0 0 16 /tmp/state_c.bin 0 0 0 1 0 0 0 0 0 -1 2024",
            "declares a text of 18446744073709551615 bytes"},
        DamagedCase{
            "TextOneByteLongerThanTheInput", true,
            "22 serialization::archive 17 0 0 16 /tmp/state_c.bin 0 0 0 1 0 0 0 0 0 9 20240102",
            "declares a text of 9 bytes where 8 are left"},
        DamagedCase{"HugeBucketCount", true,
                    "22 serialization::archive 17 0 0 16 /tmp/state_c.bin 0 0 0 15000000000 0",
                    "declares a collection of 15000000000 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

// The damaged archive names `decoy` as its stored path. On failure only the current state file may
// be deleted, never the path read from the archive.
TEST_F(StateStoreTest, DamagedArchiveNeverDeletesThePathItNames) {
  const std::string decoy = dir_.file("decoy");
  writeFile(decoy, "someone else's file");
  writeSealed("22 serialization::archive 17 0 0 " + std::to_string(decoy.size()) + " " + decoy +
              " 0 0 x");
  current()->init();
  EXPECT_TRUE(plexa_test::fileExists(decoy));
  EXPECT_FALSE(plexa_test::fileExists(stateFile()));
  EXPECT_EQ(current()->getStateFile(), stateFile());
}

// The age of the creation time written into the archive, and whether the entry should survive
// loading.
struct AgeCase {
  const char* name;
  pt::time_duration age;
  bool loaded;
};

class ExpiryTest : public StateStoreTest, public ::testing::WithParamInterface<AgeCase> {};

// When a second boundary passes between reading `before` and loading, the age seen by init() is
// one second larger than intended. The run is then repeated with a fresh store, up to five times,
// and the last attempt is checked. An expired store loads empty and its file is deleted. Exactly
// five hours counts as expired, 4:59:59 does not, and a creation time in the future still loads.
TEST_P(ExpiryTest, FollowsTheFiveHourLimit) {
  const AgeCase& c = GetParam();
  // The clock has one-second resolution: repeat when a second boundary falls
  // between writing the file and loading it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fresh();
    const pt::ptime before = now();
    writeSealed(version17Archive(before - c.age, "MYHOST1234ENV01", "-a", cipherOf('A')));
    current()->init();
    if (now() == before) break;
  }
  State* state = current();
  EXPECT_EQ(state->getStateFile(), stateFile());
  EXPECT_EQ(state->size(), c.loaded ? 1u : 0u);
  EXPECT_EQ(plexa_test::fileExists(stateFile()), c.loaded);
  EXPECT_EQ(state->hasEnviroment("myhost", "1234", "env01", cipherOf('A')), c.loaded);
}

INSTANTIATE_TEST_SUITE_P(Ages, ExpiryTest,
                         ::testing::Values(AgeCase{"FiveHours", pt::hours(5), false},
                                           AgeCase{"SixDays", pt::hours(144), false},
                                           AgeCase{"FourFiftyNineFiftyNine",
                                                   pt::time_duration(4, 59, 59), true},
                                           AgeCase{"ClockSetBack", -pt::hours(1), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every field of a version-17 entry is loaded as written; the reserved flag, which the archive
// does not set, is false.
TEST_F(StateStoreTest, LoadsVersion17ArchiveCompletely) {
  const pt::ptime created = now() - pt::minutes(10);
  writeSealed(version17Archive(created, "MYHOST1234ENV01", "-a -b c x", cipherOf('Q')));
  current()->init();
  State* state = current();
  ASSERT_EQ(state->size(), 1u);
  EXPECT_EQ(state->getCreated(), created);
  // The path stored in the archive is replaced by the current one.
  EXPECT_EQ(state->getStateFile(), stateFile());
  const StateEnv* entry = state->find("MYHOST1234ENV01");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->getSrcprepParams(), "-a -b c x");
  EXPECT_EQ(entry->getPasswordCipher(), cipherOf('Q'));
  EXPECT_FALSE(entry->getReservedFlag());
}

// Parts are upper-cased and joined without a separator, so different splits of the same characters
// give the same key: both calls give "HOST12ENV".
TEST(StateKeyTest, IsUpperCasedAndUnseparated) {
  EXPECT_EQ(State::makeKey("myhost", "1234", "env01"), "MYHOST1234ENV01");
  EXPECT_EQ(State::makeKey("Host", "1", "2Env"), State::makeKey("HOST1", "2", "ENV"));
}

// Because of that joining, "host", "12", "env" finds the entry stored as "Host", "1", "2Env",
// while "host", "1", "env" forms "HOST1ENV" and does not.
TEST_F(StateStoreTest, KeysMatchWhateverTheCase) {
  State* state = current();
  state->init();
  state->addState("Host", "1", "2Env", "-x", cipherOf('A'));
  EXPECT_TRUE(state->hasEnviroment("HOST1", "2", "ENV", cipherOf('A')));
  EXPECT_TRUE(state->hasEnviroment("host", "12", "env", cipherOf('A')));
  EXPECT_FALSE(state->hasEnviroment("host", "1", "env", cipherOf('A')));
  EXPECT_EQ(state->size(), 1u);
}

// A key that matches with another cipher returns false and clears the last state, but leaves the
// stored entry and its cipher as they were. Adding under the same key replaces its params and
// cipher, and the count stays at 1.
TEST_F(StateStoreTest, DifferentSealedPasswordDoesNotMatchAndKeepsTheEntry) {
  State* state = current();
  state->init();
  state->addState("h", "1", "e", "-old", cipherOf('A'));
  ASSERT_NE(state->getLastState(), nullptr);

  EXPECT_FALSE(state->hasEnviroment("h", "1", "e", cipherOf('B')));
  EXPECT_EQ(state->getLastState(), nullptr);
  ASSERT_NE(state->find("H1E"), nullptr);
  EXPECT_EQ(state->find("H1E")->getPasswordCipher(), cipherOf('A'));

  state->addState("h", "1", "e", "-new", cipherOf('B'));
  ASSERT_NE(state->getLastState(), nullptr);
  EXPECT_EQ(state->getLastState()->getSrcprepParams(), "-new");
  EXPECT_TRUE(state->hasEnviroment("h", "1", "e", cipherOf('B')));
  EXPECT_EQ(state->size(), 1u);
}

// A symbolic link at the state file path is removed by init() without touching its target. When
// one is planted again, save() puts a regular 0600 file in its place and still leaves the target's
// text as it was.
TEST_F(StateStoreTest, SaveReplacesAPlantedSymbolicLinkWithoutFollowingIt) {
  const std::string target = dir_.file("victim.txt");
  writeFile(target, "keep me");
  ASSERT_EQ(::symlink(target.c_str(), stateFile().c_str()), 0);

  // Loading refuses the link and removes it, not its target.
  current()->init();
  EXPECT_EQ(readFile(target), "keep me");
  struct stat st {};
  EXPECT_NE(::lstat(stateFile().c_str(), &st), 0);

  ASSERT_EQ(::symlink(target.c_str(), stateFile().c_str()), 0);
  current()->addState("h", "1", "e", "-a", cipherOf('A'));
  current()->save();
  EXPECT_EQ(readFile(target), "keep me");
  ASSERT_EQ(::lstat(stateFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Six entries of over 9000 bytes each make the archive exceed kMaxArchiveText. save() logs each
// entry it leaves out, keeps the entry added last, and changes nothing in memory. The next run
// therefore loads between one and five entries, always including "inuse".
TEST_F(StateStoreTest, OversizedStoreLeavesOutOtherEntriesButNeverTheOneInUse) {
  State* state = current();
  state->init();
  const std::string bigParams(9000, 'p');
  for (int i = 0; i < 5; ++i)
    state->addState("host" + std::to_string(i), "1", "e", bigParams, cipherOf('A'));
  state->addState("inuse", "1", "e", bigParams, cipherOf('B'));
  const std::size_t logStart = LogEnvironment::logText().size();
  state->save();

  // Memory is untouched.
  EXPECT_EQ(state->size(), 6u);
  const std::string log = logSince(logStart);
  EXPECT_NE(log.find("State entry left out of the state file: HOST"), std::string::npos) << log;

  const std::string plain = korvo::unsealText(readFile(stateFile()), korvo::statePassPhrase());
  EXPECT_LE(plain.size(), State::kMaxArchiveText);

  fresh();
  current()->init();
  state = current();
  EXPECT_GE(state->size(), 1u);
  EXPECT_LT(state->size(), 6u);
  EXPECT_TRUE(state->hasEnviroment("inuse", "1", "e", cipherOf('B')));
}

}  // namespace
