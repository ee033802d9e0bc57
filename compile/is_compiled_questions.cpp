#include "is_compiled_questions.h"

#include <algorithm>
#include <utility>

#include "messages_requests.h"

namespace korvo::lib_base {

struct IsCompiledQuestions::Question {
  Question(MshandleC component, const std::string& name, double checksum, std::uint64_t token)
      : request(component, name, MsuInt(checksum)), token(token) {}
  MessageDbgIsCompiled request;
  std::uint64_t token;
};

IsCompiledQuestions::IsCompiledQuestions(Connection& connection, std::size_t window)
    : connection_(connection),
      window_(std::max<std::size_t>(window, 1)),
      chunk_(std::max<std::size_t>(window_ / 4, 1)) {}

IsCompiledQuestions::~IsCompiledQuestions() = default;

void IsCompiledQuestions::ask(const std::string& name, double checksum, std::uint64_t token) {
  unsent_.push_back(std::make_unique<Question>(connection_.component(), name, checksum, token));
  if (unsent_.size() >= chunk_) writeUnsent();
  // The window bounds the questions the server may still have to answer.
  while (!sent_.empty() && unanswered() > window_) readOne();
}

void IsCompiledQuestions::finish() {
  writeUnsent();
  while (!sent_.empty()) readOne();
}

std::vector<IsCompiledQuestions::Answer> IsCompiledQuestions::takeAnswers() {
  std::vector<Answer> taken;
  taken.swap(answers_);
  return taken;
}

void IsCompiledQuestions::writeUnsent() {
  if (unsent_.empty()) return;
  std::vector<TSendMessage*> requests;
  requests.reserve(unsent_.size());
  for (const auto& question : unsent_) requests.push_back(&question->request);
  connection_.sendAhead(requests);
  while (!unsent_.empty()) {
    sent_.push_back(std::move(unsent_.front()));
    unsent_.pop_front();
  }
}

void IsCompiledQuestions::readOne() {
  Question& oldest = *sent_.front();
  connection_.readReply(&oldest.request);
  answers_.push_back(Answer{oldest.token, oldest.request.compiled});
  sent_.pop_front();
}

std::vector<bool> askIsCompiled(Connection& connection,
                                const std::vector<std::pair<std::string, double>>& questions,
                                std::size_t window) {
  IsCompiledQuestions asker(connection, window);
  for (std::size_t i = 0; i < questions.size(); ++i)
    asker.ask(questions[i].first, questions[i].second, i);
  asker.finish();
  std::vector<bool> held(questions.size(), false);
  for (const IsCompiledQuestions::Answer& answer : asker.takeAnswers())
    held[answer.token] = answer.compiled;
  return held;
}

}  // namespace korvo::lib_base
