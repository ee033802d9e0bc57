#include "navigation.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "diagnostics.h"
#include "index_store.h"
#include "indexer.h"
#include "latin1_utf8.h"
#include "source_model.h"
#include "workspace_index.h"

namespace korvo::lsp {

using nlohmann::json;
namespace ix = korvo::index;

namespace {

constexpr int kSymbolClass = 5;
constexpr int kSymbolMethod = 6;
constexpr int kSymbolField = 8;
constexpr int kSymbolFunction = 12;
constexpr int kSymbolConstant = 14;

constexpr int kCompletionMethod = 2;
constexpr int kCompletionFunction = 3;
constexpr int kCompletionVariable = 6;
constexpr int kCompletionClass = 7;
constexpr int kCompletionKeyword = 14;
constexpr int kCompletionConstant = 21;

constexpr std::size_t kMaxCompletionFunctions = 200;
constexpr std::size_t kMaxWorkspaceSymbols = 200;

const char* const kKeywords[] = {
    "Begin Sequence", "Case",   "Class",         "Data",   "Default",  "Do Case",
    "Do While",       "Else",   "ElseIf",        "End",    "EndCase",  "EndClass",
    "EndDo",          "EndIf",  "Exit",          "For",    "Function", "If",
    "Local",          "Loop",   "Method",        "Next",   "Nil",      "Otherwise",
    "Private",        "Public", "Recover",       "Return", "Static",   "Static Function",
    "Step",           "To",     "User Function", "While"};

const char* const kWatchedFiles =
    "**/*.{prw,prx,prg,kwh,kwl,kww,mzsq,ch,th,PRW,PRX,PRG,KWH,KWL,KWW,MZSQ,CH,TH}";

bool readWhole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string utf8(const std::string& text) { return korvo::basic::asUtf8(text); }

// The text of a position's parameter, when it is an object with a URI and a position.
bool positionOf(const json& params, std::string& path, int& line, int& character) {
  if (!params.is_object()) return false;
  const json* document = params.contains("textDocument") ? &params["textDocument"] : nullptr;
  const json* position = params.contains("position") ? &params["position"] : nullptr;
  if (document == nullptr || position == nullptr || !document->is_object() ||
      !position->is_object())
    return false;
  if (!document->contains("uri") || !(*document)["uri"].is_string()) return false;
  if (!position->contains("line") || !(*position)["line"].is_number_integer()) return false;
  if (!position->contains("character") || !(*position)["character"].is_number_integer())
    return false;
  const auto p = pathFromUri((*document)["uri"].get<std::string>());
  if (!p) return false;
  path = *p;
  line = (*position)["line"].get<int>();
  character = (*position)["character"].get<int>();
  return line >= 0 && character >= 0;
}

bool documentOf(const json& params, std::string& path) {
  if (!params.is_object() || !params.contains("textDocument") ||
      !params["textDocument"].is_object())
    return false;
  const json& document = params["textDocument"];
  if (!document.contains("uri") || !document["uri"].is_string()) return false;
  const auto p = pathFromUri(document["uri"].get<std::string>());
  if (!p) return false;
  path = *p;
  return true;
}

std::string kindWord(ix::FunctionKind kind) {
  switch (kind) {
    case ix::FunctionKind::kUser:
      return "user function";
    case ix::FunctionKind::kStatic:
      return "static function";
    case ix::FunctionKind::kMethod:
    case ix::FunctionKind::kMethodDeclared:
      return "method";
    case ix::FunctionKind::kFunction:
      return "function";
  }
  return "function";
}

// "where TOP is defined", outermost condition first.
std::string branchWords(const std::vector<ix::Condition>& branch) {
  std::string text;
  for (const auto& c : branch) {
    text += text.empty() ? "where " : " and ";
    text += c.name + (c.defined ? " is defined" : " is not defined");
  }
  return text;
}

bool isMethod(const ix::Function& f) {
  return f.kind == ix::FunctionKind::kMethod || f.kind == ix::FunctionKind::kMethodDeclared;
}

// The function whose body holds `line`.
const ix::Function* enclosingFunction(const ix::ParsedFile& file, int line) {
  const ix::Function* found = nullptr;
  for (const auto& f : file.functions) {
    if (f.kind == ix::FunctionKind::kMethodDeclared) continue;
    if (f.firstLine <= line && line <= f.lastLine) found = &f;
  }
  return found;
}

const ix::Variable* variableNamed(const ix::Function& f, const std::string& name) {
  for (const auto& v : f.parameters)
    if (ix::sameName(v.name, name)) return &v;
  for (const auto& v : f.locals)
    if (ix::sameName(v.name, name)) return &v;
  return nullptr;
}

}  // namespace

// What the position points at.
struct Navigation::Target {
  std::string name;  // as written
  int line = 0;
  int start = 0;  // bytes
  int end = 0;
  bool afterColon = false;  // obj:name
  std::shared_ptr<const ix::ParsedFile> file;
};

Navigation::Navigation(MessageSink& sink, NavigationOptions options)
    : sink_(sink), options_(std::move(options)) {
  index_ = std::make_unique<ix::WorkspaceIndex>(ix::IndexSettings{});
}

Navigation::~Navigation() { stop(); }

json Navigation::capabilities(const json& params) {
  const auto flag = [&params](const char* pointer) {
    return params.is_object() &&
           params.value(json::json_pointer(pointer), json(false)).is_boolean() &&
           params.value(json::json_pointer(pointer), false);
  };
  clientProgress_ = flag("/capabilities/window/workDoneProgress");
  clientInactiveRegions_ =
      flag("/capabilities/textDocument/inactiveRegionsCapabilities/inactiveRegions");
  clientWatchRegistration_ =
      flag("/capabilities/workspace/didChangeWatchedFiles/dynamicRegistration");
  json caps = {
      {"textDocumentSync", {{"change", 1}}},
      {"documentSymbolProvider", true},
      {"workspaceSymbolProvider", true},
      {"definitionProvider", true},
      {"hoverProvider", true},
      {"signatureHelpProvider", {{"triggerCharacters", {"(", ","}}}},
      {"completionProvider", {{"triggerCharacters", {":"}}, {"resolveProvider", false}}},
      {"referencesProvider", true},
      {"foldingRangeProvider", true},
      {"semanticTokensProvider",
       {{"legend", {{"tokenTypes", {"comment"}}, {"tokenModifiers", json::array()}}},
        {"full", true},
        {"range", false}}},
  };
  if (clientInactiveRegions_) caps["inactiveRegionsProvider"] = true;
  return caps;
}

void Navigation::configure(const ProjectSettings& settings,
                           const std::vector<std::string>& folders) {
  ix::IndexSettings s;
  s.roots = folders;
  if (s.roots.empty()) s.roots.push_back(settings.workspaceFolder);
  s.includeList = settings.include;
  s.workingFolder = settings.workspaceFolder;
  roots_ = s.roots;
  index_ = std::make_unique<ix::WorkspaceIndex>(std::move(s));
  const EnvironmentLookup lookup =
      options_.environment ? options_.environment
                           : [](const std::string&) -> std::optional<std::string> { return {}; };
  store_ = ix::IndexStore::openInCacheFolder(lookup, roots_);
}

void Navigation::start() {
  if (thread_.joinable()) return;
  if (store_ && !store_->usable()) logMessage(store_->problem() + "; every file is parsed.");
  if (clientWatchRegistration_) registerWatchers();
  thread_ = std::thread([this] { indexLoop(); });
}

void Navigation::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    cancel_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Navigation::waitIndexed(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return wake_.wait_for(lock, limit, [this] { return indexed_; });
}

void Navigation::registerWatchers() {
  const std::string id = "plexac-navigation-" + std::to_string(nextRequest_++);
  sink_.send({{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "client/registerCapability"},
              {"params",
               {{"registrations",
                 {{{"id", "plexac-watched-files"},
                   {"method", "workspace/didChangeWatchedFiles"},
                   {"registerOptions", {{"watchers", {{{"globPattern", kWatchedFiles}}}}}}}}}}}});
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[json(id).dump()] = 0;
}

bool Navigation::handleResponse(const json& message) {
  if (!message.contains("id")) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = answers_.find(message["id"].dump());
  if (it == answers_.end()) return false;
  it->second = message.contains("error") ? -1 : 1;
  wake_.notify_all();
  return true;
}

json Navigation::createProgressToken() {
  if (!clientProgress_) return nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  const long long n = nextRequest_++;
  const json id = "plexac-navigation-" + std::to_string(n);
  const json token = "plexac-index-" + std::to_string(n);
  answers_[id.dump()] = 0;
  lock.unlock();
  sink_.send({{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "window/workDoneProgress/create"},
              {"params", {{"token", token}}}});
  lock.lock();
  wake_.wait_for(lock, options_.progressCreateWait,
                 [&] { return stopping_ || answers_[id.dump()] != 0; });
  const bool accepted = answers_[id.dump()] == 1;
  answers_.erase(id.dump());
  return accepted ? token : json(nullptr);
}

void Navigation::sendProgress(const json& token, json value) {
  if (token.is_null()) return;
  notify("$/progress", {{"token", token}, {"value", std::move(value)}});
}

void Navigation::indexLoop() {
  const json token = createProgressToken();
  sendProgress(token, {{"kind", "begin"},
                       {"title", "Indexing"},
                       {"message", "the workspace"},
                       {"cancellable", false},
                       {"percentage", 0}});
  const auto started = std::chrono::steady_clock::now();
  unsigned lastPercentage = 0;
  ix::IndexCounts counts;
  {
    std::lock_guard<std::mutex> lock(storeMutex_);
    counts = ix::buildIndex(
        *index_, store_ && store_->usable() ? store_.get() : nullptr,
        [&](std::size_t done, std::size_t total) {
          const unsigned percentage =
              total == 0 ? 100
                         : static_cast<unsigned>(std::min<std::size_t>(done * 100 / total, 100));
          if (percentage == lastPercentage && done != 0) return;
          lastPercentage = percentage;
          sendProgress(token,
                       {{"kind", "report"},
                        {"message", std::to_string(done) + "/" + std::to_string(total) + " files"},
                        {"percentage", percentage}});
        },
        &cancel_);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  const std::string summary =
      std::to_string(counts.files) + " files indexed: " + std::to_string(counts.fromStore) +
      " from the stored index, " + std::to_string(counts.parsed) + " parsed, " +
      std::to_string(counts.removed) + " removed, in " + std::to_string(ms) + " ms";
  sendProgress(token, {{"kind", "end"}, {"message", summary}});
  if (!counts.cancelled) logMessage("Index: " + summary + ".");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    indexed_ = true;
  }
  wake_.notify_all();
  // The open documents' #ifdef branches, now that their include files are known.
  std::vector<std::string> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [path, document] : documents_) open.push_back(path);
  }
  for (const auto& path : open) publishInactive(path);

  // Then the files read again on the reading thread go to the store, and a
  // cheap check now and then finds files changed, made or deleted while no
  // notification said so.
  auto nextCheck = std::chrono::steady_clock::now() + options_.rescanInterval;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto ready = [this] { return stopping_ || !unstored_.empty(); };
      if (options_.rescanInterval.count() > 0)
        wake_.wait_until(lock, nextCheck, ready);
      else
        wake_.wait(lock, ready);
    }
    storeReread();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    if (options_.rescanInterval.count() == 0 || std::chrono::steady_clock::now() < nextCheck)
      continue;
    nextCheck = std::chrono::steady_clock::now() + options_.rescanInterval;
    const auto files = ix::listIndexedFiles(ix::indexedFolders(index_->settings()));
    std::set<std::string> listed(files.begin(), files.end());
    bool changed = false;
    std::lock_guard<std::mutex> lock(storeMutex_);
    ix::IndexStore* store = store_ && store_->usable() ? store_.get() : nullptr;
    for (const auto& path : index_->paths()) {
      if (cancel_) return;
      // Include files outside the folders stay while they exist.
      if (listed.count(path) == 0 && ix::stampOf(path)) continue;
      changed |= ix::reindexFile(*index_, store, path);
    }
    for (const auto& path : files) {
      if (cancel_) return;
      changed |= ix::reindexFile(*index_, store, path);
    }
    if (changed) index_->forgetIncludeSearches();
  }
}

void Navigation::reread(const std::string& path) {
  if (!index_->refreshFromDisk(path)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  unstored_.insert(path);
  wake_.notify_all();
}

void Navigation::storeReread() {
  std::set<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paths.swap(unstored_);
  }
  std::lock_guard<std::mutex> lock(storeMutex_);
  if (!store_ || !store_->usable()) return;
  std::vector<ix::IndexStore::Row> rows;
  std::vector<std::string> removed;
  for (const auto& path : paths) {
    if (index_->heldByEditor(path)) continue;  // the editor's text is not the file's
    auto parsed = index_->file(path);
    auto stamp = index_->stamp(path);
    if (parsed && stamp)
      rows.push_back({path, *stamp, ix::serialize(*parsed)});
    else
      removed.push_back(path);
  }
  store_->write(rows, removed);
}

// ---------------------------------------------------------------------------
// Notifications

void Navigation::handleNotification(const std::string& method, const json& params) {
  if (method == "workspace/didChangeWatchedFiles") {
    watchedFilesChanged(params);
    return;
  }
  std::string path;
  if (!documentOf(params, path)) return;
  const json& document = params["textDocument"];
  const std::string uri = document["uri"].get<std::string>();
  if (method == "textDocument/didOpen") {
    if (document.contains("text") && document["text"].is_string())
      documentChanged(path, uri, document["text"].get<std::string>());
  } else if (method == "textDocument/didChange") {
    if (!params.contains("contentChanges") || !params["contentChanges"].is_array()) return;
    // Full text changes only (the sync this server asks for); the last one holds.
    const json& changes = params["contentChanges"];
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (it->is_object() && !it->contains("range") && it->contains("text") &&
          (*it)["text"].is_string()) {
        documentChanged(path, uri, (*it)["text"].get<std::string>());
        break;
      }
    }
  } else if (method == "textDocument/didClose") {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      documents_.erase(path);
    }
    index_->releaseEditor(path);
    reread(path);
    if (!ix::stampOf(path)) index_->remove(path);  // never saved
  }
}

void Navigation::documentChanged(const std::string& path, const std::string& uri,
                                 const std::string& text) {
  if (!ix::isSourceFile(path) && !ix::isIncludeFile(path)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    documents_[path] = {uri, text};
  }
  index_->put(path, std::make_shared<const ix::ParsedFile>(ix::parseSource(text)), ix::FileStamp{},
              true);
  publishInactive(path);
}

void Navigation::publishInactive(const std::string& path) {
  if (!clientInactiveRegions_) return;
  std::string uri;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = documents_.find(path);
    if (it == documents_.end()) return;
    uri = it->second.uri;
  }
  const ix::PreprocessorView view = index_->preprocess(path, -1);
  const auto lines = linesOf(path);
  json regions = json::array();
  for (const auto& [first, last] : view.inactive) {
    const int endByte =
        last < static_cast<int>(lines.size()) ? static_cast<int>(lines[last].size()) : 0;
    regions.push_back(range(path, first, 0, last, endByte));
  }
  notify("textDocument/inactiveRegions", {{"textDocument", {{"uri", uri}}}, {"regions", regions}});
}

void Navigation::watchedFilesChanged(const json& params) {
  if (!params.is_object() || !params.contains("changes") || !params["changes"].is_array()) return;
  bool madeOrDeleted = false;
  for (const json& change : params["changes"]) {
    if (!change.is_object() || !change.contains("uri") || !change["uri"].is_string()) continue;
    const auto path = pathFromUri(change["uri"].get<std::string>());
    if (!path || (!ix::isSourceFile(*path) && !ix::isIncludeFile(*path))) continue;
    const int type = change.value("type", 2);
    if (type != 2) madeOrDeleted = true;
    reread(*path);
  }
  if (madeOrDeleted) index_->forgetIncludeSearches();
}

// ---------------------------------------------------------------------------
// Requests

bool Navigation::handleRequest(const json& id, const std::string& method, const json& params) {
  static const std::set<std::string> owned = {
      "textDocument/documentSymbol",     "workspace/symbol",
      "textDocument/definition",         "textDocument/hover",
      "textDocument/signatureHelp",      "textDocument/completion",
      "textDocument/references",         "textDocument/foldingRange",
      "textDocument/semanticTokens/full"};
  if (owned.count(method) == 0) return false;
  std::string path;
  int line = 0, character = 0;
  if (method == "workspace/symbol") {
    const std::string query =
        params.is_object() && params.contains("query") && params["query"].is_string()
            ? params["query"].get<std::string>()
            : std::string();
    respond(id, workspaceSymbols(query));
  } else if (method == "textDocument/documentSymbol" || method == "textDocument/foldingRange" ||
             method == "textDocument/semanticTokens/full") {
    if (!documentOf(params, path)) {
      sink_.send({{"jsonrpc", "2.0"},
                  {"id", id},
                  {"error", {{"code", -32602}, {"message", method + " needs a textDocument"}}}});
      return true;
    }
    if (method == "textDocument/documentSymbol")
      respond(id, documentSymbols(path));
    else if (method == "textDocument/foldingRange")
      respond(id, foldingRanges(path));
    else
      respond(id, semanticTokens(path));
  } else {
    if (!positionOf(params, path, line, character)) {
      sink_.send(
          {{"jsonrpc", "2.0"},
           {"id", id},
           {"error",
            {{"code", -32602}, {"message", method + " needs a textDocument and a position"}}}});
      return true;
    }
    if (method == "textDocument/definition") {
      respond(id, definition(path, line, character));
    } else if (method == "textDocument/hover") {
      respond(id, hover(path, line, character));
    } else if (method == "textDocument/signatureHelp") {
      respond(id, signatureHelp(path, line, character));
    } else if (method == "textDocument/completion") {
      respond(id, completion(path, line, character));
    } else {
      const bool declaration =
          params.value(json::json_pointer("/context/includeDeclaration"), json(true)).is_boolean()
              ? params.value(json::json_pointer("/context/includeDeclaration"), true)
              : true;
      respond(id, references(path, line, character, declaration));
    }
  }
  return true;
}

std::shared_ptr<const ix::ParsedFile> Navigation::parsedOf(const std::string& path) {
  return index_->fileOrLoad(path);
}

std::vector<std::string> Navigation::linesOf(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = documents_.find(path);
    if (it != documents_.end()) return splitLines(it->second.text);
  }
  std::string text;
  if (!readWhole(path, text)) return {};
  return splitLines(text);
}

std::string Navigation::uriOf(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = documents_.find(path);
    if (it != documents_.end()) return it->second.uri;
  }
  return uriFromPath(utf8(path));
}

std::string Navigation::shownPath(const std::string& path) const {
  for (const std::string& root : roots_) {
    if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
        path[root.size()] == '/')
      return utf8(path.substr(root.size() + 1));
  }
  return utf8(path);
}

// Editors count UTF-16 units; the index counts bytes. Only an open document
// whose line is UTF-8 with characters beyond ASCII needs converting: a file
// read from disk is taken as Latin-1, one unit per byte.
int Navigation::toUtf16(const std::string& path, int line, int byteColumn) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = documents_.find(path);
  if (it == documents_.end()) return byteColumn;
  const std::string& text = it->second.text;
  std::size_t start = 0;
  for (int l = 0; l < line && start != std::string::npos; ++l) {
    start = text.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return byteColumn;
  int units = 0;
  for (std::size_t k = start;
       k < text.size() && k < start + static_cast<std::size_t>(byteColumn);) {
    const auto c = static_cast<unsigned char>(text[k]);
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    units += length == 4 ? 2 : 1;
    k += length;
  }
  return units;
}

int Navigation::toByte(const std::string& path, int line, int utf16Column) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = documents_.find(path);
  if (it == documents_.end()) return utf16Column;
  const std::string& text = it->second.text;
  std::size_t start = 0;
  for (int l = 0; l < line && start != std::string::npos; ++l) {
    start = text.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return utf16Column;
  int units = 0;
  std::size_t k = start;
  while (k < text.size() && text[k] != '\n' && units < utf16Column) {
    const auto c = static_cast<unsigned char>(text[k]);
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    units += length == 4 ? 2 : 1;
    k += length;
  }
  return static_cast<int>(k - start);
}

json Navigation::range(const std::string& path, int line, int startByte, int endLine, int endByte) {
  return {{"start", {{"line", line}, {"character", toUtf16(path, line, startByte)}}},
          {"end", {{"line", endLine}, {"character", toUtf16(path, endLine, endByte)}}}};
}

json Navigation::location(const std::string& path, int line, int startByte, int endByte) {
  return {{"uri", uriOf(path)}, {"range", range(path, line, startByte, line, endByte)}};
}

bool Navigation::targetAt(const std::string& path, int line, int character, Target& target) {
  auto parsed = parsedOf(path);
  if (!parsed) return false;
  const int column = toByte(path, line, character);
  for (const ix::Occurrence& o : parsed->occurrences) {
    if (o.line != line) continue;
    const int length = static_cast<int>(parsed->names[o.name].size());
    if (column < o.column || column > o.column + length) continue;
    const auto lines = linesOf(path);
    if (line >= static_cast<int>(lines.size())) return false;
    const std::string& text = lines[line];
    if (o.column + length > static_cast<int>(text.size())) return false;
    target.name = text.substr(o.column, length);
    target.line = line;
    target.start = o.column;
    target.end = o.column + length;
    int before = o.column - 1;
    while (before >= 0 && (text[before] == ' ' || text[before] == '\t')) --before;
    target.afterColon =
        before >= 0 && text[before] == ':' && !(before > 0 && text[before - 1] == ':');
    target.file = parsed;
    return true;
  }
  return false;
}

json Navigation::definition(const std::string& path, int line, int character) {
  Target t;
  if (!targetAt(path, line, character, t)) return nullptr;
  json result = json::array();
  // A parameter or local of the function around it.
  if (!t.afterColon) {
    if (const ix::Function* f = enclosingFunction(*t.file, line)) {
      if (const ix::Variable* v = variableNamed(*f, t.name)) {
        result.push_back(location(path, v->at.line, v->at.column,
                                  v->at.column + static_cast<int>(v->name.size())));
        return result;
      }
    }
    // A #define in effect at this line, as the preprocessor has it.
    const ix::PreprocessorView view = index_->preprocess(path, line + 1);
    auto macro = view.macros.find(t.name);
    if (macro == view.macros.end()) {
      macro = std::find_if(view.macros.begin(), view.macros.end(),
                           [&](const auto& m) { return ix::sameName(m.first, t.name); });
    }
    if (macro != view.macros.end()) {
      if (macro->second.path.empty()) return nullptr;  // handed in by the compile
      const auto& at = macro->second.at;
      result.push_back(location(macro->second.path, at.start.line, at.start.column, at.end.column));
      return result;
    }
  }
  std::vector<ix::SymbolHit> hits = index_->declarations(t.name, path);
  std::vector<ix::SymbolHit> chosen;
  for (auto& h : hits) {
    if (h.what == ix::SymbolWhat::kDefine) continue;
    const bool method = h.what == ix::SymbolWhat::kFunction && isMethod(h.function());
    if (t.afterColon == method) chosen.push_back(h);
  }
  if (chosen.empty()) {
    for (auto& h : hits)
      if (h.what != ix::SymbolWhat::kDefine) chosen.push_back(h);
  }
  // Method implementations before their declarations in the class.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const ix::SymbolHit& a, const ix::SymbolHit& b) {
                     const auto rank = [](const ix::SymbolHit& h) {
                       return h.what == ix::SymbolWhat::kFunction &&
                                      h.function().kind == ix::FunctionKind::kMethodDeclared
                                  ? 1
                                  : 0;
                     };
                     return rank(a) < rank(b);
                   });
  for (const auto& h : chosen) {
    const ix::Span s = h.nameSpan();
    result.push_back(location(h.path, s.start.line, s.start.column, s.end.column));
  }
  if (result.empty()) return nullptr;
  return result;
}

json Navigation::hover(const std::string& path, int line, int character) {
  Target t;
  if (!targetAt(path, line, character, t)) return nullptr;
  std::string text;
  if (!t.afterColon) {
    if (const ix::Function* f = enclosingFunction(*t.file, line)) {
      if (const ix::Variable* v = variableNamed(*f, t.name)) {
        text = "```plexa\n" + std::string(v->parameter ? "Parameter " : "Local ") + v->name +
               "\n```\nof " + kindWord(f->kind) + " " + f->name;
      }
    }
    if (text.empty()) {
      const ix::PreprocessorView view = index_->preprocess(path, line + 1);
      auto macro = view.macros.find(t.name);
      if (macro == view.macros.end()) {
        macro = std::find_if(view.macros.begin(), view.macros.end(),
                             [&](const auto& m) { return ix::sameName(m.first, t.name); });
      }
      if (macro != view.macros.end()) {
        const ix::MacroSite& m = macro->second;
        text = "```plexa\n#define " + m.name + (m.value.empty() ? "" : " " + m.value) + "\n```\n";
        if (m.path.empty()) {
          text += "Defined by the compile's settings.";
        } else {
          text += "Defined in " + shownPath(m.path) + ":" + std::to_string(m.at.start.line + 1);
          if (!m.branch.empty()) text += "\n\nActive branch: " + branchWords(m.branch);
        }
      }
    }
  }
  if (text.empty()) {
    for (const auto& h : index_->declarations(t.name, path)) {
      if (h.what == ix::SymbolWhat::kDefine) continue;
      if (!text.empty()) text += "\n\n---\n\n";
      if (h.what == ix::SymbolWhat::kClass) {
        const ix::Class& c = h.cls();
        text +=
            "```plexa\nClass " + c.name + (c.parent.empty() ? "" : " From " + c.parent) + "\n```\n";
        if (!c.comment.empty()) text += c.comment + "\n\n";
        text += shownPath(h.path) + ":" + std::to_string(c.firstLine + 1);
      } else {
        const ix::Function& f = h.function();
        text += "```plexa\n" + f.header + "\n```\n";
        if (!f.comment.empty()) text += f.comment + "\n\n";
        text += shownPath(h.path) + ":" + std::to_string(f.firstLine + 1);
      }
    }
  }
  if (text.empty()) return nullptr;
  return {{"contents", {{"kind", "markdown"}, {"value", utf8(text)}}},
          {"range", range(path, line, t.start, line, t.end)}};
}

json Navigation::signatureHelp(const std::string& path, int line, int character) {
  const auto lines = linesOf(path);
  if (line >= static_cast<int>(lines.size())) return nullptr;
  // The statement up to the cursor: this line and the lines it continues.
  std::string text;
  int first = line;
  while (first > 0) {
    std::string previous = lines[first - 1];
    while (!previous.empty() && (previous.back() == ' ' || previous.back() == '\t'))
      previous.pop_back();
    if (previous.empty() || previous.back() != ';') break;
    --first;
  }
  for (int l = first; l < line; ++l) {
    std::string part = lines[l];
    while (!part.empty() && part.back() != ';') part.pop_back();
    if (!part.empty()) part.pop_back();
    text += part + " ";
  }
  const int column =
      std::min<int>(toByte(path, line, character), static_cast<int>(lines[line].size()));
  text += lines[line].substr(0, column);
  // The open parentheses up to the cursor, with the commas at each level.
  struct Open {
    std::size_t at;
    int commas;
  };
  std::vector<Open> open;
  char quote = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'')
      quote = c;
    else if (c == '(')
      open.push_back({k, 0});
    else if (c == ')' && !open.empty())
      open.pop_back();
    else if (c == ',' && !open.empty())
      ++open.back().commas;
    else if (k + 1 < text.size() &&
             ((c == '/' && text[k + 1] == '/') || (c == '&' && text[k + 1] == '&')))
      return nullptr;  // in a comment
  }
  if (quote != 0) return nullptr;
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    std::size_t end = it->at;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    std::size_t start = end;
    while (start > 0 && ix::isIdentifierChar(text[start - 1])) --start;
    if (start == end || !ix::isIdentifierStart(text[start])) continue;
    const std::string name = text.substr(start, end - start);
    json signatures = json::array();
    for (const auto& h : index_->declarations(name, path)) {
      if (h.what != ix::SymbolWhat::kFunction) continue;
      const ix::Function& f = h.function();
      json parameters = json::array();
      const std::size_t paren = f.header.find('(');
      std::size_t from = paren == std::string::npos ? f.header.size() : paren + 1;
      for (const auto& p : f.parameters) {
        const std::size_t at = f.header.find(p.name, from);
        if (at == std::string::npos) {
          parameters.push_back({{"label", utf8(p.name)}});
          continue;
        }
        parameters.push_back({{"label", {at, at + p.name.size()}}});
        from = at + p.name.size();
      }
      json signature = {{"label", utf8(f.header)}, {"parameters", parameters}};
      if (!f.comment.empty())
        signature["documentation"] = {{"kind", "markdown"}, {"value", utf8(f.comment)}};
      signatures.push_back(std::move(signature));
    }
    if (signatures.empty()) return nullptr;
    return {{"signatures", signatures}, {"activeSignature", 0}, {"activeParameter", it->commas}};
  }
  return nullptr;
}

json Navigation::completion(const std::string& path, int line, int character) {
  const auto lines = linesOf(path);
  std::string prefix;
  bool afterColon = false;
  if (line < static_cast<int>(lines.size())) {
    const std::string& text = lines[line];
    const int column = std::min<int>(toByte(path, line, character), static_cast<int>(text.size()));
    int start = column;
    while (start > 0 && ix::isIdentifierChar(text[start - 1])) --start;
    prefix = text.substr(start, column - start);
    int before = start - 1;
    while (before >= 0 && (text[before] == ' ' || text[before] == '\t')) --before;
    afterColon = before >= 0 && text[before] == ':';
  }
  const std::string lowerPrefix = ix::lowerName(prefix);
  const auto matches = [&](const std::string& label) {
    return ix::lowerName(label).compare(0, lowerPrefix.size(), lowerPrefix) == 0;
  };
  json items = json::array();
  std::set<std::string> seen;
  const auto add = [&](const std::string& label, int kind, const std::string& detail,
                       const std::string& documentation) {
    if (!matches(label) || !seen.insert(ix::lowerName(label)).second) return;
    json item = {{"label", utf8(label)}, {"kind", kind}};
    if (!detail.empty()) item["detail"] = utf8(detail);
    if (!documentation.empty())
      item["documentation"] = {{"kind", "markdown"}, {"value", utf8(documentation)}};
    items.push_back(std::move(item));
  };
  bool more = false;
  auto parsed = parsedOf(path);
  if (afterColon) {
    // obj:Method: the methods of the workspace's classes.
    for (const auto& h : index_->search(prefix, kMaxCompletionFunctions)) {
      if (h.what != ix::SymbolWhat::kFunction || !isMethod(h.function())) continue;
      const ix::Function& f = h.function();
      add(f.name, kCompletionMethod, f.header, f.comment);
    }
  } else {
    if (parsed) {
      if (const ix::Function* f = enclosingFunction(*parsed, line)) {
        for (const auto& v : f->parameters) add(v.name, kCompletionVariable, "parameter", "");
        for (const auto& v : f->locals) add(v.name, kCompletionVariable, "local", "");
      }
    }
    const ix::PreprocessorView view = index_->preprocess(path, line);
    for (const auto& [name, m] : view.macros) {
      if (!ix::isIdentifierStart(name.empty() ? '0' : name[0])) continue;
      add(name, kCompletionConstant, m.value,
          m.path.empty()
              ? ""
              : "Defined in " + shownPath(m.path) + ":" + std::to_string(m.at.start.line + 1));
    }
    for (const auto& h : index_->withPrefix(prefix, path, kMaxCompletionFunctions, &more)) {
      if (h.what == ix::SymbolWhat::kClass) {
        add(h.cls().name, kCompletionClass, "Class " + h.cls().name, h.cls().comment);
        continue;
      }
      const ix::Function& f = h.function();
      const bool user = f.kind == ix::FunctionKind::kUser;
      // A user function is called as U_Name; offered so, and by its own name
      // where that is what was typed.
      if (user) add("U_" + f.name, kCompletionFunction, f.header, f.comment);
      if (!user || matches(f.name)) add(f.name, kCompletionFunction, f.header, f.comment);
    }
    for (const char* k : kKeywords) add(k, kCompletionKeyword, "", "");
  }
  return {{"isIncomplete", more}, {"items", items}};
}

json Navigation::references(const std::string& path, int line, int character, bool declaration) {
  Target t;
  if (!targetAt(path, line, character, t)) return nullptr;
  const std::string lower = ix::lowerName(t.name);
  std::vector<ix::Location> found;
  std::vector<ix::Location> declarations;
  const ix::Function* f = t.afterColon ? nullptr : enclosingFunction(*t.file, line);
  const ix::Variable* v = f ? variableNamed(*f, t.name) : nullptr;
  if (v != nullptr) {
    found = index_->occurrences({lower}, path, f->firstLine, f->lastLine);
    declarations.push_back({path,
                            {{v->at.line, v->at.column},
                             {v->at.line, v->at.column + static_cast<int>(v->name.size())}}});
  } else {
    const auto hits = index_->declarations(t.name, path);
    bool onlyStatic = !hits.empty();
    bool user = false;
    for (const auto& h : hits) {
      declarations.push_back({h.path, h.nameSpan()});
      if (h.what == ix::SymbolWhat::kFunction) {
        user |= h.function().kind == ix::FunctionKind::kUser;
        onlyStatic &= h.function().kind == ix::FunctionKind::kStatic;
      } else {
        onlyStatic = false;
      }
    }
    std::vector<std::string> names = {lower};
    if (lower.size() > 2 && lower.compare(0, 2, "u_") == 0)
      names.push_back(lower.substr(2));
    else if (user)
      names.push_back("u_" + lower);
    found = index_->occurrences(names, onlyStatic ? path : std::string());
    // Inside another function, a local of the same name is another thing.
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const ix::Location& l) {
                                 auto file = index_->file(l.path);
                                 if (!file) return false;
                                 const ix::Function* g =
                                     enclosingFunction(*file, l.span.start.line);
                                 return g != nullptr && variableNamed(*g, t.name) != nullptr;
                               }),
                found.end());
  }
  json result = json::array();
  for (const auto& l : found) {
    if (!declaration &&
        std::find(declarations.begin(), declarations.end(), l) != declarations.end())
      continue;
    result.push_back(location(l.path, l.span.start.line, l.span.start.column, l.span.end.column));
  }
  return result;
}

json Navigation::documentSymbols(const std::string& path) {
  auto parsed = parsedOf(path);
  json result = json::array();
  if (!parsed) return result;
  const auto lines = linesOf(path);
  const auto lineEnd = [&](int l) {
    return l < static_cast<int>(lines.size()) ? static_cast<int>(lines[l].size()) : 0;
  };
  const auto symbol = [&](const std::string& name, int kind, const std::string& detail, int first,
                          int last, const ix::Span& at) {
    json s = {{"name", utf8(name.empty() ? std::string("(unnamed)") : name)},
              {"kind", kind},
              {"range", range(path, first, 0, last, lineEnd(last))},
              {"selectionRange",
               range(path, at.start.line, at.start.column, at.end.line, at.end.column)}};
    if (!detail.empty()) s["detail"] = utf8(detail);
    return s;
  };
  struct Placed {
    int line;
    json symbol;
  };
  std::vector<Placed> top;
  std::vector<json> classes;
  for (const auto& c : parsed->classes) {
    json s = symbol(c.name, kSymbolClass, c.parent.empty() ? "" : "From " + c.parent, c.firstLine,
                    c.lastLine, c.name_);
    s["children"] = json::array();
    for (const auto& d : c.data) {
      const ix::Span at{{d.at.line, d.at.column},
                        {d.at.line, d.at.column + static_cast<int>(d.name.size())}};
      s["children"].push_back(symbol(d.name, kSymbolField, "", d.at.line, d.at.line, at));
    }
    classes.push_back(std::move(s));
  }
  for (const auto& f : parsed->functions) {
    json s = symbol(f.name, isMethod(f) ? kSymbolMethod : kSymbolFunction, f.header, f.firstLine,
                    f.lastLine, f.name_);
    if (isMethod(f)) {
      // Under its class when the class is in this file.
      bool placed = false;
      for (std::size_t k = 0; k < parsed->classes.size() && !placed; ++k) {
        if (!ix::sameName(parsed->classes[k].name, f.className)) continue;
        classes[k]["children"].push_back(s);
        placed = true;
      }
      if (placed) continue;
    }
    top.push_back({f.firstLine, std::move(s)});
  }
  for (std::size_t k = 0; k < classes.size(); ++k) {
    auto& children = classes[k]["children"];
    std::stable_sort(children.begin(), children.end(), [](const json& a, const json& b) {
      return a["range"]["start"]["line"].get<int>() < b["range"]["start"]["line"].get<int>();
    });
    top.push_back({parsed->classes[k].firstLine, std::move(classes[k])});
  }
  for (const auto& d : parsed->directives) {
    if (d.kind != ix::DirectiveKind::kDefine) continue;
    top.push_back({d.line, symbol(d.name, kSymbolConstant, d.value, d.line, d.line, d.name_)});
  }
  std::stable_sort(top.begin(), top.end(),
                   [](const Placed& a, const Placed& b) { return a.line < b.line; });
  for (auto& p : top) result.push_back(std::move(p.symbol));
  return result;
}

json Navigation::workspaceSymbols(const std::string& query) {
  json result = json::array();
  for (const auto& h : index_->search(query, kMaxWorkspaceSymbols)) {
    int kind = kSymbolFunction;
    std::string container = shownPath(h.path);
    if (h.what == ix::SymbolWhat::kClass) {
      kind = kSymbolClass;
    } else if (h.what == ix::SymbolWhat::kDefine) {
      kind = kSymbolConstant;
    } else if (isMethod(h.function())) {
      kind = kSymbolMethod;
      if (!h.function().className.empty()) container = h.function().className;
    }
    const ix::Span s = h.nameSpan();
    result.push_back({{"name", utf8(h.name())},
                      {"kind", kind},
                      {"containerName", container},
                      {"location", location(h.path, s.start.line, s.start.column, s.end.column)}});
  }
  return result;
}

json Navigation::foldingRanges(const std::string& path) {
  auto parsed = parsedOf(path);
  json result = json::array();
  if (!parsed) return result;
  for (const auto& f : parsed->folds) {
    json r = {{"startLine", f.firstLine}, {"endLine", f.lastLine}};
    if (f.kind == ix::FoldKind::kComment) r["kind"] = "comment";
    if (f.kind == ix::FoldKind::kRegion) r["kind"] = "region";
    result.push_back(std::move(r));
  }
  return result;
}

json Navigation::semanticTokens(const std::string& path) {
  // The lines an #ifdef leaves out, each one token of the type "comment", as
  // clangd marks inactive code.
  const ix::PreprocessorView view = index_->preprocess(path, -1);
  const auto lines = linesOf(path);
  json data = json::array();
  int previousLine = 0;
  for (const auto& [first, last] : view.inactive) {
    for (int l = first; l <= last && l < static_cast<int>(lines.size()); ++l) {
      const int length = toUtf16(path, l, static_cast<int>(lines[l].size()));
      if (length == 0) continue;
      data.push_back(l - previousLine);
      data.push_back(0);
      data.push_back(length);
      data.push_back(0);
      data.push_back(0);
      previousLine = l;
    }
  }
  return {{"data", data}};
}

void Navigation::respond(const json& id, json result) {
  sink_.send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void Navigation::notify(const std::string& method, json params) {
  sink_.send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

void Navigation::logMessage(const std::string& text) {
  notify("window/logMessage", {{"type", 3}, {"message", utf8(text)}});
  if (options_.log) options_.log(text);
}

}  // namespace korvo::lsp
