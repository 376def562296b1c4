#include "memory/memory.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "memory/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::memory {
namespace {

constexpr const char* kExchangeFile = "exchange.json";
constexpr const char* kWarmFile = "warm.json";
constexpr const char* kColdFile = "cold.json";
constexpr size_t kDigestContentMax = 300;

bool isZero(util::WallTime t) { return t == util::WallTime{}; }

int64_t nanos(util::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t sumTokens(const std::vector<ContextEntry>& entries) {
  int64_t n = 0;
  for (const auto& e : entries) n += e.Tokens;
  return n;
}

bool byCreated(const ContextEntry& a, const ContextEntry& b) { return a.CreatedAt < b.CreatedAt; }

std::optional<std::vector<ContextEntry>> entriesFrom(const util::Json& arr) {
  if (!arr.is_array()) return std::nullopt;
  std::vector<ContextEntry> out;
  for (const auto& item : arr) {
    auto e = types::contextEntryFromJson(item);
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

int64_t estimateTokens(std::string_view content) { return static_cast<int64_t>(content.size() / 4); }

std::string summarize(const std::vector<ContextEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    std::string content = e.Content;
    if (content.size() > kDigestContentMax) content = std::string(util::cutBytes(content, kDigestContentMax)) + "...";
    out += fmt::format("[{}] {}\n", util::formatLocal(e.CreatedAt, "%H:%M"), content);
  }
  return out;
}

util::Result<std::unique_ptr<Memory>> New(const config::MemoryConfig& cfg) {
  std::string path = cfg.StoragePath;
  if (path.empty()) path = util::joinPath(util::solvarenDir(), "memory");
  if (path.starts_with("~/")) {
    std::string home = util::homeDir();
    if (home.empty())
      return util::fail(util::wrap("cannot determine home directory", util::Error("$HOME is not defined")));
    path = util::joinPath(home, path.substr(2));
  }
  std::unique_ptr<Memory> m(new Memory(cfg));
  m->storagePath_ = path;
  if (auto st = util::mkdirAll(path, util::kDirMode); !st) return util::fail(util::wrap("creating storage dir", st.error()));
  m->loadAll();
  return m;
}

util::WallTime Memory::now() const { return clock_->now(); }

void Memory::loadAll() {
  exchange_ = loadLayerNoting(kExchangeFile);
  boundExchange();
  warm_ = loadLayerNoting(kWarmFile);
  cold_ = loadLayerNoting(kColdFile);
}

std::vector<ContextEntry> Memory::loadLayerNoting(const std::string& file) {
  auto entries = loadLayer(file);
  if (entries) return std::move(*entries);
  unreadable_.insert(file);
  return {};
}

std::optional<std::vector<ContextEntry>> Memory::loadLayer(const std::string& file) const {
  auto data = util::readFile(util::joinPath(storagePath_, file));
  if (!data) {
    if (data.error().is(util::ErrorCode::NotFound)) return std::vector<ContextEntry>{};
    return std::nullopt;
  }
  std::string text = std::move(*data);
  if (text.empty()) return std::vector<ContextEntry>{};
  if (IsEncrypted(text)) {
    auto plain = Decrypt(text);
    if (!plain) return std::nullopt;  // another key, or no key: the file is not ours to drop
    text = std::move(*plain);
  }
  auto parsed = util::parseJson(text);
  if (!parsed) return std::nullopt;
  if (auto arr = entriesFrom(*parsed)) return *arr;
  if (parsed->is_object()) {
    if (auto it = parsed->find("entries"); it != parsed->end())
      if (auto arr = entriesFrom(*it)) return *arr;
  }
  return std::nullopt;
}

// Renames an unreadable layer file out of the way of the next save; never replaces a file.
util::Status Memory::setAside(const std::string& file) {
  std::string from = util::joinPath(storagePath_, file);
  std::string stem = fmt::format("{}.unreadable-{}", file, util::formatLocal(now(), "%Y%m%d-%H%M%S"));
  for (int n = 0; n < 100; ++n) {
    std::string name = n == 0 ? stem : fmt::format("{}-{}", stem, n);
    std::string to = util::joinPath(storagePath_, name);
    auto moved = util::renameNoReplace(from, to);
    if (moved) {
      util::logf("[memory] {} could not be read (another or a missing key?); kept as {}", file, name);
      unreadable_.erase(file);
      return util::ok();
    }
    if (moved.error().is(util::ErrorCode::NotFound)) {  // gone already: nothing left to keep
      unreadable_.erase(file);
      return util::ok();
    }
    if (!moved.error().is(util::ErrorCode::Exists))
      return util::fail(util::wrap("keeping unreadable " + file, moved.error()));
  }
  return util::fail(fmt::format("keeping unreadable {}: no free name", file));
}

util::Status Memory::saveLayer(const std::string& file, const std::vector<ContextEntry>& entries) {
  if (unreadable_.contains(file)) {
    if (auto st = setAside(file); !st) {
      std::fprintf(stderr, "[WARN] %s\n", st.error().message.c_str());
      return st;
    }
  }
  util::OrderedJson arr = util::OrderedJson::array();
  for (const auto& e : entries) arr.push_back(types::toJson(e));
  std::string json = util::dumpJsonIndented(arr);
  auto sealed = Encrypt(json);
  if (!sealed) {
    // Conversation text never goes to disk in the clear: the previous file stays.
    std::fprintf(stderr, "[WARN] encryption failed, keeping the previous %s: %s\n", file.c_str(),
                 sealed.error().message.c_str());
    return util::fail(util::wrap(fmt::format("saving {}", file), sealed.error()));
  }
  return util::atomicWrite(util::joinPath(storagePath_, file), *sealed, util::kSecretFileMode);
}

util::Status Memory::Add(ContextEntry entry) {
  std::unique_lock lk(mu);
  entry.Layer = "hot";
  if (isZero(entry.CreatedAt)) entry.CreatedAt = now();
  if (entry.ID.empty()) entry.ID = fmt::format("entry-{}", nanos(now()));
  entry.Tokens = estimateTokens(entry.Content);
  if (hotTokens_ + entry.Tokens > cfg_.MaxContextHot) compactHot();
  hotTokens_ += entry.Tokens;
  hot_.push_back(std::move(entry));
  return util::ok();
}

ContextEntry Memory::compactHotToWarm(const std::vector<ContextEntry>& entries, std::string summary) const {
  ContextEntry w;
  util::WallTime t = now();
  w.ID = fmt::format("warm-{}", nanos(t));
  w.Layer = "warm";
  w.Content = memory::summarize(entries);
  w.Summary = std::move(summary);
  w.Tokens = estimateTokens(w.Content);
  w.CreatedAt = t;
  return w;
}

void Memory::compactHot() {
  if (hot_.size() < 2) return;
  std::stable_sort(hot_.begin(), hot_.end(), byCreated);
  size_t n = hot_.size() / 2;
  std::vector<ContextEntry> oldest(hot_.begin(), hot_.begin() + static_cast<std::ptrdiff_t>(n));
  warm_.push_back(compactHotToWarm(oldest, fmt::format("Resumo de {} entradas", n)));
  hot_.erase(hot_.begin(), hot_.begin() + static_cast<std::ptrdiff_t>(n));
  hotTokens_ = sumTokens(hot_);
  (void)saveLayer(kWarmFile, warm_);
  compactWarm();
}

void Memory::compactWarm() {
  if (sumTokens(warm_) <= cfg_.MaxContextWarm) return;
  if (warm_.size() < 2) return;
  auto half = static_cast<std::ptrdiff_t>(warm_.size() / 2);
  cold_.insert(cold_.end(), warm_.begin(), warm_.begin() + half);
  warm_.erase(warm_.begin(), warm_.begin() + half);
  (void)saveLayer(kWarmFile, warm_);
  (void)saveLayer(kColdFile, cold_);
}

void Memory::ClearHot() {
  std::unique_lock lk(mu);
  if (!hot_.empty()) {
    warm_.push_back(compactHotToWarm(hot_, "Resumo de sessão"));
    (void)saveLayer(kWarmFile, warm_);
  }
  hot_.clear();
  hotTokens_ = 0;
}

util::Status Memory::SaveToExchange(ContextEntry entry) {
  std::vector<ContextEntry> one;
  one.push_back(std::move(entry));
  return SaveToExchange(std::move(one));
}

util::Status Memory::SaveToExchange(std::vector<ContextEntry> entries) {
  std::unique_lock lk(mu);
  if (entries.empty()) return util::ok();
  const util::WallTime t = now();
  for (auto& entry : entries) {
    entry.Layer = "exchange";
    if (isZero(entry.CreatedAt)) entry.CreatedAt = t;
    if (entry.ID.empty()) entry.ID = fmt::format("exchange-{}", nanos(t) + static_cast<int64_t>(&entry - entries.data()));
    entry.Tokens = estimateTokens(entry.Content);
    exchange_.push_back(std::move(entry));
  }
  boundExchange();
  return saveLayer(kExchangeFile, exchange_);
}

void Memory::boundExchange() {
  size_t keep = 0;
  size_t bytes = 0;
  for (auto it = exchange_.rbegin(); it != exchange_.rend() && keep < kMaxExchangeEntries; ++it) {
    bytes += it->Content.size();
    if (keep > 0 && bytes > kMaxExchangeBytes) break;
    ++keep;
  }
  exchange_.erase(exchange_.begin(), exchange_.end() - static_cast<std::ptrdiff_t>(keep));
}

std::vector<ContextEntry> Memory::GetContext(const std::string&, int budget) const {
  std::shared_lock lk(mu);
  std::vector<ContextEntry> taken;
  int64_t total = 0;
  bool full = false;
  for (const auto* layer : {&exchange_, &warm_, &cold_}) {
    for (auto it = layer->rbegin(); it != layer->rend(); ++it) {
      if (total >= budget) {
        full = true;
        break;
      }
      if (total + it->Tokens > budget) continue;
      taken.push_back(*it);
      total += it->Tokens;
    }
    if (full) break;
  }
  std::stable_sort(taken.begin(), taken.end(), byCreated);
  return taken;
}

util::Result<std::vector<ContextEntry>> Memory::Search(const std::string& query, int limit) const {
  std::shared_lock lk(mu);
  std::string q = util::toLower(query);
  std::vector<ContextEntry> matches;
  bool done = false;
  for (const auto* layer : {&exchange_, &warm_, &cold_, &hot_}) {
    for (const auto& e : *layer) {
      if (util::toLower(e.Content).find(q) == std::string::npos) continue;
      matches.push_back(e);
      if (static_cast<int>(matches.size()) >= limit) {
        done = true;
        break;
      }
    }
    if (done) break;
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const ContextEntry& a, const ContextEntry& b) { return a.CreatedAt > b.CreatedAt; });
  return matches;
}

std::map<std::string, int64_t> Memory::Stats() const {
  std::shared_lock lk(mu);
  return {
      {"hot_entries", static_cast<int64_t>(hot_.size())},
      {"hot_tokens", hotTokens_},
      {"warm_entries", static_cast<int64_t>(warm_.size())},
      {"warm_tokens", sumTokens(warm_)},
      {"cold_entries", static_cast<int64_t>(cold_.size())},
      {"cold_tokens", sumTokens(cold_)},
      {"exchange_entries", static_cast<int64_t>(exchange_.size())},
      {"exchange_tokens", sumTokens(exchange_)},
      {"total_entries", static_cast<int64_t>(hot_.size() + warm_.size() + cold_.size() + exchange_.size())},
  };
}

util::Status Memory::Flush() {
  std::unique_lock lk(mu);
  if (auto st = saveLayer(kExchangeFile, exchange_); !st) return st;
  if (auto st = saveLayer(kWarmFile, warm_); !st) return st;
  return saveLayer(kColdFile, cold_);
}

}  // namespace solvaren::memory
