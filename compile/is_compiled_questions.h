#pragma once
// IsCompiledQuestions: the server's is-compiled question asked for many
// sources without waiting for each answer. Questions go out several to a
// write, at most a window of them unanswered at a time, and the answers are
// read in the order the questions were asked; a server request that arrives
// among them is served as during any other request. While questions are
// unanswered nothing else may be sent on the connection: the owner finishes
// them first.
//
// A broken connection, a reply of another kind or one that does not fit its
// question raises boost::system::system_error; the questions not answered
// by then have no answer, so nothing is taken as held by the server that the
// server did not confirm.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"

namespace korvo::lib_base {

class MessageDbgIsCompiled;

class IsCompiledQuestions {
 public:
  // Measured against plexa-devserver on loopback (bench/incremental_bench):
  // 64 unanswered questions keep the server busy while the client reads.
  static constexpr std::size_t kDefaultWindow = 64;

  struct Answer {
    std::uint64_t token = 0;  // the asker's mark of the question
    bool compiled = false;    // the server holds this name with this checksum
  };

  // `connection` must outlive this object and be used by one thread at a
  // time; a window of 1 asks one question at a time.
  explicit IsCompiledQuestions(Connection& connection, std::size_t window = kDefaultWindow);
  ~IsCompiledQuestions();
  IsCompiledQuestions(const IsCompiledQuestions&) = delete;
  IsCompiledQuestions& operator=(const IsCompiledQuestions&) = delete;

  // Asks whether the server holds `name` with `checksum`. The question may
  // wait to be written with the next ones; answers that the window requires
  // are read before this returns.
  void ask(const std::string& name, double checksum, std::uint64_t token);
  // Writes every question not written yet and reads every answer.
  void finish();
  // The answers read since the last call, in the order of the questions.
  std::vector<Answer> takeAnswers();
  // Questions asked and not yet answered.
  std::size_t unanswered() const { return unsent_.size() + sent_.size(); }

 private:
  struct Question;
  void writeUnsent();
  void readOne();

  Connection& connection_;
  const std::size_t window_;
  // Questions written in one go once this many wait.
  const std::size_t chunk_;
  std::deque<std::unique_ptr<Question>> unsent_;
  std::deque<std::unique_ptr<Question>> sent_;
  std::vector<Answer> answers_;
};

// The answers to `questions` (name, checksum) in their order: whether the
// server holds each one.
std::vector<bool> askIsCompiled(Connection& connection,
                                const std::vector<std::pair<std::string, double>>& questions,
                                std::size_t window = IsCompiledQuestions::kDefaultWindow);

}  // namespace korvo::lib_base
