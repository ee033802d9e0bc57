// Handing one file to the server and turning its answer into report messages.
#include <boost/algorithm/string/erase.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem.hpp>
#include <ctime>

#include "compile_driver.h"
#include "line_number.h"
#include "log.h"
#include "messages_requests.h"

namespace fs = boost::filesystem;

namespace korvo::lib_base {

namespace {

// A last-write time as local broken-down time.
MsDateTime modificationTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return MsDateTime(boost::posix_time::ptime_from_tm(local));
}

std::string fileName(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

bool PlexaCompileMultiThread::sendSource(const std::string& path, boost::asio::streambuf& content,
                                         double checksum, std::time_t modified,
                                         std::vector<korvo::basic::MessageCompile>* messages) {
  connection_.fileService().allowReadsBelow(fs::path(path).parent_path().string());
  MessageDbgCompile request(connection_.component(), fileName(path), modificationTime(modified),
                            MsuInt(checksum), &content);
  connection_.sendMessage(&request);
  parseCompileReturn(path, request.status, request.answer, messages);
  return request.status;
}

bool PlexaCompileMultiThread::sendSource4gl(const std::string& path,
                                            boost::asio::streambuf& content, double checksum,
                                            std::time_t modified,
                                            std::vector<korvo::basic::MessageCompile>* messages) {
  const MsDateTime when = modificationTime(modified);
  connection_.fileService().setSource4glFolder(fs::path(path).parent_path().string());
  MessageDbgCompile4gl request(connection_.component(), fileName(path), when, MsuInt(checksum),
                               &content);
  connection_.sendMessage(&request);
  parseCompileReturn(path, request.status, request.answer, messages);
  return request.status;
}

bool PlexaCompileMultiThread::sendResource(const std::string& path, boost::asio::streambuf& content,
                                           double checksum, std::time_t modified) {
  connection_.fileService().allowReadsBelow(fs::path(path).parent_path().string());
  MessageDbgSaveRes request(connection_.component(), fileName(path), modificationTime(modified),
                            MsuInt(checksum), &content);
  connection_.sendMessage(&request);
  return request.status;
}

// The report's renderer escapes backslashes and other JSON characters, so the
// texts are stored as the server sent them.
void PlexaCompileMultiThread::parseCompileReturn(
    const std::string& path, bool success, const std::string& answer,
    std::vector<korvo::basic::MessageCompile>* messages) {
  const auto add = [&](const korvo::basic::MessageCompile& message) {
    collector.Add(path, message);
    if (messages != nullptr) messages->push_back(message);
  };
  if (success) {
    std::size_t start = 0;
    while (start < answer.size()) {
      std::size_t end = answer.find_first_of("\r\n", start);
      if (end == std::string::npos) end = answer.size();
      if (end > start) {
        int line = -1;
        std::string message;
        korvo::compile::splitPositionMessage(answer.substr(start, end - start), line, message);
        add(korvo::basic::MessageCompile(line, 1, korvo::basic::kWarning, message));
      }
      start = end + 1;
    }
    return;
  }

  if (answer.empty()) {
    logError("Invalid server return.");
    add(korvo::basic::MessageCompile(-1, 1, korvo::basic::kError, "Invalid server return."));
    return;
  }
  int line = -1;
  std::string message;
  korvo::compile::splitPositionMessage(answer, line, message);
  boost::algorithm::erase_all(message, "\n");
  add(korvo::basic::MessageCompile(line, 1, korvo::basic::kError, message));
}

}  // namespace korvo::lib_base
