#pragma once
// Navigation in the workspace: document and workspace symbols, definition,
// hover, signature help, completion, references, folding and the #ifdef
// branches the compile leaves out. It answers from the workspace index
// (index/), which a thread of its own fills in the background (with
// work-done progress) and keeps in step with the editor's open documents,
// the client's file-change notifications and a periodic stat check. The
// language server hands it the requests and notifications it owns; its
// answers are complete at any time for what has been indexed so far.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lsp_channel.h"
#include "lsp_settings.h"

namespace korvo::index {
class WorkspaceIndex;
class IndexStore;
struct ParsedFile;
}  // namespace korvo::index

namespace korvo::lsp {

struct NavigationOptions {
  EnvironmentLookup environment;  // for the cache folder
  // How often files are checked against the disk once indexed; zero: never.
  std::chrono::milliseconds rescanInterval{10000};
  // How long the indexer waits for the client to accept its progress token.
  std::chrono::milliseconds progressCreateWait{2000};
  // Also said on the program's standard error; nothing when unset.
  std::function<void(const std::string&)> log;
};

class Navigation {
 public:
  Navigation(MessageSink& sink, NavigationOptions options);
  ~Navigation();
  Navigation(const Navigation&) = delete;
  Navigation& operator=(const Navigation&) = delete;

  // The capabilities to add to initialize's answer, for the client's
  // initialize parameters.
  nlohmann::json capabilities(const nlohmann::json& initializeParams);
  // What the compile uses: the resolved settings and the workspace folders.
  void configure(const ProjectSettings& settings, const std::vector<std::string>& folders);
  // After initialized: watches the files and starts indexing.
  void start();
  // True when the request is navigation's (it has been answered then).
  bool handleRequest(const nlohmann::json& id, const std::string& method,
                     const nlohmann::json& params);
  // Document and file notifications; the server handles them as well.
  void handleNotification(const std::string& method, const nlohmann::json& params);
  // True when the response answers one of navigation's requests.
  bool handleResponse(const nlohmann::json& message);
  // Ends the indexing thread; idempotent.
  void stop();

  // For the tests: blocks until the first indexing has ended (or `limit`).
  bool waitIndexed(std::chrono::milliseconds limit);

 private:
  struct Document {
    std::string uri;
    std::string text;
  };
  struct Target;

  void indexLoop();
  void sendProgress(const nlohmann::json& token, nlohmann::json value);
  nlohmann::json createProgressToken();
  void registerWatchers();
  void documentChanged(const std::string& path, const std::string& uri, const std::string& text);
  void publishInactive(const std::string& path);
  void watchedFilesChanged(const nlohmann::json& params);
  // Reads a file again on the reading thread; the indexing thread stores it.
  void reread(const std::string& path);
  void storeReread();

  // Requests.
  nlohmann::json documentSymbols(const std::string& path);
  nlohmann::json workspaceSymbols(const std::string& query);
  nlohmann::json definition(const std::string& path, int line, int character);
  nlohmann::json hover(const std::string& path, int line, int character);
  nlohmann::json signatureHelp(const std::string& path, int line, int character);
  nlohmann::json completion(const std::string& path, int line, int character);
  nlohmann::json references(const std::string& path, int line, int character, bool declaration);
  nlohmann::json foldingRanges(const std::string& path);
  nlohmann::json semanticTokens(const std::string& path);

  // Helpers.
  bool targetAt(const std::string& path, int line, int character, Target& target);
  std::shared_ptr<const korvo::index::ParsedFile> parsedOf(const std::string& path);
  std::vector<std::string> linesOf(const std::string& path);
  std::string uriOf(const std::string& path);
  std::string shownPath(const std::string& path) const;
  nlohmann::json location(const std::string& path, int line, int startByte, int endByte);
  nlohmann::json range(const std::string& path, int line, int startByte, int endLine, int endByte);
  int toUtf16(const std::string& path, int line, int byteColumn);
  int toByte(const std::string& path, int line, int utf16Column);

  void respond(const nlohmann::json& id, nlohmann::json result);
  void notify(const std::string& method, nlohmann::json params);
  void logMessage(const std::string& text);

  MessageSink& sink_;
  NavigationOptions options_;
  std::unique_ptr<korvo::index::WorkspaceIndex> index_;
  std::unique_ptr<korvo::index::IndexStore> store_;
  std::mutex storeMutex_;  // the store, used by the indexing thread only
  std::vector<std::string> roots_;

  // From the client's capabilities.
  bool clientProgress_ = false;
  bool clientInactiveRegions_ = false;
  bool clientWatchRegistration_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Document> documents_;  // open in the editor, by path
  std::map<std::string, int> answers_;         // our requests: 0 waiting, 1 accepted, -1 refused
  std::set<std::string> unstored_;             // read again by the reading thread, for the store
  long long nextRequest_ = 1;
  bool stopping_ = false;
  bool indexed_ = false;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

}  // namespace korvo::lsp
