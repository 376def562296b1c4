#include "memory/memory.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "memory/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::memory {
namespace {

// Held by every process while it reads or changes the layer files.
constexpr const char* kLockFile = "store.lock";
// Ends an exchange entry cut to its bound: the bytes kept, the bytes it had.
constexpr const char* kCutNote = "\n[entrada cortada: guardados os primeiros {} de {} bytes]";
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

// The same entry, written by this store: ids alone may repeat (two saves in one clock tick).
bool sameEntry(const ContextEntry& a, const ContextEntry& b) {
  return a.ID == b.ID && a.CreatedAt == b.CreatedAt && a.Content == b.Content && a.Summary == b.Summary;
}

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

// Whether the layer files can be sealed at all, asked before anything is read or written: the
// same failure as the encryption itself, with its message.
util::Status canSeal(const char* file) {
  if (auto key = getMachineKey(); !key) {
    std::fprintf(stderr, "[WARN] encryption failed, keeping the previous %s: failed to get machine key: %s\n", file,
                 key.error().message.c_str());
    return util::fail(util::wrap(fmt::format("saving {}: failed to get machine key", file), key.error()));
  }
  return util::ok();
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
  // The key is known as a secret from the start, before anything is encrypted or decrypted.
  util::ignoreResult(readMachineKey(), "only read to be known: without a key file there is nothing to know, and "
                                       "the first encryption says why a key cannot be had");
  m->loadAll();
  return m;
}

util::WallTime Memory::now() const { return clock_->now(); }

util::Result<util::FileLock> Memory::lockStore(util::FileLock::Mode mode) const {
  // A holder keeps the lock for one read and write. One that does not let go (a stopped
  // process) delays a start-up by the shorter wait, and fails a change after the longer one.
  const auto wait = mode == util::FileLock::Mode::Shared ? std::chrono::seconds(2) : std::chrono::seconds(10);
  return util::FileLock::acquire(util::joinPath(storagePath_, kLockFile), mode, wait);
}

// Nothing here changes a file. Without the lock (a folder this user cannot write) the files are
// still read: each one is replaced whole, so it is never seen half-written.
void Memory::loadAll() {
  auto lock = lockStore(util::FileLock::Mode::Shared);
  for (Layer* layer : {&exchange_, &warm_, &cold_}) {
    auto read = readLayerFile(layer->file);
    if (!read) {
      util::logf("[memory] {}", read.error().message);
      continue;  // tried again by the next change of the layer
    }
    layer->unreadable = !read->has_value();
    if (*read) layer->entries = std::move(**read);
  }
  boundExchange();
}

util::Result<std::optional<std::vector<ContextEntry>>> Memory::readLayerFile(const std::string& file) const {
  using Entries = std::vector<ContextEntry>;
  auto data = util::readFile(util::joinPath(storagePath_, file));
  if (!data) {
    if (data.error().is(util::ErrorCode::NotFound)) return std::optional<Entries>(Entries{});
    // Something that is not a file (a folder, a FIFO) is not a layer: kept aside like a damaged one.
    if (data.error().is(util::ErrorCode::InvalidArgument)) return std::optional<Entries>();
    return util::fail(util::wrap(fmt::format("reading {}", file), data.error()));
  }
  std::string text = std::move(*data);
  if (text.empty()) return std::optional<Entries>(Entries{});
  if (IsEncrypted(text)) {
    // A key that is there but cannot be read says nothing about the file.
    if (auto key = readMachineKey(); !key && !key.error().is(util::ErrorCode::NotFound))
      return util::fail(util::wrap(fmt::format("reading {}: failed to get machine key", file), key.error()));
    auto plain = Decrypt(text);
    if (!plain) return std::optional<Entries>();  // another key, or none: not ours to drop
    text = std::move(*plain);
  }
  auto parsed = util::parseJson(text);
  if (!parsed) return std::optional<Entries>();
  if (auto arr = entriesFrom(*parsed)) return std::optional<Entries>(std::move(*arr));
  if (parsed->is_object()) {
    if (auto it = parsed->find("entries"); it != parsed->end())
      if (auto arr = entriesFrom(*it)) return std::optional<Entries>(std::move(*arr));
  }
  return std::optional<Entries>();
}

util::Status Memory::refresh(std::initializer_list<Layer*> layers) {
  std::vector<std::optional<std::vector<ContextEntry>>> reads;
  for (Layer* layer : layers) {
    auto read = readLayerFile(layer->file);
    if (!read) return util::fail(read.error());
    reads.push_back(std::move(*read));
  }
  size_t i = 0;
  for (Layer* layer : layers) {
    auto& read = reads[i++];
    layer->unreadable = !read.has_value();
    if (!read) continue;  // what this store holds is the best there is; the file is kept aside
    std::vector<ContextEntry> entries = std::move(*read);
    std::unordered_map<std::string, std::vector<size_t>> byID;
    for (size_t k = 0; k < entries.size(); ++k) byID[entries[k].ID].push_back(k);
    std::vector<ContextEntry> pending;
    for (auto& p : layer->pending) {
      bool written = false;
      if (auto it = byID.find(p.ID); it != byID.end())
        for (size_t k : it->second) written = written || sameEntry(entries[k], p);
      if (written) continue;  // an earlier write that reported a failure got there after all
      entries.push_back(p);
      pending.push_back(std::move(p));
    }
    layer->entries = std::move(entries);
    layer->pending = std::move(pending);
  }
  return util::ok();
}

// Renames an unreadable layer file out of the way of the next save; never replaces a file.
util::Status Memory::setAside(const std::string& file) {
  std::string from = util::joinPath(storagePath_, file);
  std::string stem = fmt::format("{}.unreadable-{}", file, util::formatLocal(now(), "%Y%m%d-%H%M%S"));
  for (int n = 0; n < 100; ++n) {
    std::string name = n == 0 ? stem : fmt::format("{}-{}", stem, n);
    auto moved = util::renameNoReplace(from, util::joinPath(storagePath_, name));
    if (moved) {
      util::logf("[memory] {} could not be read (another or a missing key?); kept as {}", file, name);
      return util::ok();
    }
    if (moved.error().is(util::ErrorCode::NotFound)) return util::ok();  // gone already: nothing to keep
    if (!moved.error().is(util::ErrorCode::Exists))
      return util::fail(util::wrap(fmt::format("keeping unreadable {}", file), moved.error()));
  }
  return util::fail(fmt::format("keeping unreadable {}: no free name", file));
}

util::Status Memory::saveLayer(Layer& layer) {
  const std::string file = layer.file;
  util::OrderedJson arr = util::OrderedJson::array();
  for (const auto& e : layer.entries) arr.push_back(types::toJson(e));
  std::string json = util::dumpJsonIndented(arr);
  auto sealed = Encrypt(json);
  if (!sealed) {
    // Conversation text never goes to disk in the clear: the previous file stays.
    std::fprintf(stderr, "[WARN] encryption failed, keeping the previous %s: %s\n", file.c_str(),
                 sealed.error().message.c_str());
    return util::fail(util::wrap(fmt::format("saving {}", file), sealed.error()));
  }
  if (layer.unreadable) {
    if (auto st = setAside(file); !st) {
      std::fprintf(stderr, "[WARN] %s\n", st.error().message.c_str());
      return st;
    }
    layer.unreadable = false;
  }
  auto st = util::atomicWrite(util::joinPath(storagePath_, file), *sealed, util::kSecretFileMode);
  if (st) layer.pending.clear();
  return st;
}

void Memory::addPending(Layer& layer, ContextEntry entry) {
  layer.pending.push_back(entry);
  layer.entries.push_back(std::move(entry));
}

util::Status Memory::Add(ContextEntry entry) {
  std::unique_lock lk(mu);
  entry.Layer = "hot";
  if (isZero(entry.CreatedAt)) entry.CreatedAt = now();
  if (entry.ID.empty()) entry.ID = fmt::format("entry-{}", nanos(now()));
  entry.Tokens = estimateTokens(entry.Content);
  util::Status folded = util::ok();
  if (hotTokens_ + entry.Tokens > cfg_.MaxContextHot) folded = compactHot();
  hotTokens_ += entry.Tokens;
  hot_.push_back(std::move(entry));
  return folded;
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

util::Status Memory::changeWarm(const std::function<void()>& change, bool moveWarm) {
  auto lock = lockStore(util::FileLock::Mode::Exclusive);
  util::Status current = !lock ? util::Status(util::fail(util::wrap("saving warm.json", lock.error()))) : canSeal(warm_.file);
  if (current) current = refresh({&warm_, &cold_});
  change();
  if (!current) return current;  // kept here for the next change
  // Cold first: an entry moved is then never only in memory.
  if (moveWarm && compactWarm())
    if (auto st = saveLayer(cold_); !st) return st;
  return saveLayer(warm_);
}

util::Status Memory::compactHot() {
  if (hot_.size() < 2) return util::ok();
  std::stable_sort(hot_.begin(), hot_.end(), byCreated);
  size_t n = hot_.size() / 2;
  std::vector<ContextEntry> oldest(hot_.begin(), hot_.begin() + static_cast<std::ptrdiff_t>(n));
  ContextEntry digest = compactHotToWarm(oldest, fmt::format("Resumo de {} entradas", n));
  hot_.erase(hot_.begin(), hot_.begin() + static_cast<std::ptrdiff_t>(n));
  hotTokens_ = sumTokens(hot_);
  return changeWarm([&] { addPending(warm_, std::move(digest)); }, true);
}

bool Memory::compactWarm() {
  auto& warm = warm_.entries;
  if (sumTokens(warm) <= cfg_.MaxContextWarm) return false;
  if (warm.size() < 2) return false;
  auto half = static_cast<std::ptrdiff_t>(warm.size() / 2);
  for (auto it = warm.begin(); it != warm.begin() + half; ++it) addPending(cold_, std::move(*it));
  warm.erase(warm.begin(), warm.begin() + half);
  if (warm_.pending.size() > warm.size())  // pending ones are the last entries
    warm_.pending.erase(warm_.pending.begin(), warm_.pending.end() - static_cast<std::ptrdiff_t>(warm.size()));
  return true;
}

util::Status Memory::ClearHot() {
  std::unique_lock lk(mu);
  util::Status saved = util::ok();
  if (!hot_.empty()) {
    ContextEntry digest = compactHotToWarm(hot_, "Resumo de sessão");
    saved = changeWarm([&] { addPending(warm_, std::move(digest)); }, false);
  }
  hot_.clear();
  hotTokens_ = 0;
  return saved;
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
  for (size_t i = 0; i < entries.size(); ++i) {
    ContextEntry& entry = entries[i];
    entry.Layer = "exchange";
    if (isZero(entry.CreatedAt)) entry.CreatedAt = t;
    if (entry.ID.empty()) entry.ID = fmt::format("exchange-{}", nanos(t) + static_cast<int64_t>(i));
    entry.Tokens = estimateTokens(entry.Content);
    fitEntry(entry);
    // An entry a failed save left waiting is offered again by the caller's next save: kept once.
    const bool waiting = std::any_of(exchange_.pending.begin(), exchange_.pending.end(),
                                     [&](const ContextEntry& p) { return sameEntry(p, entry); });
    if (!waiting) addPending(exchange_, std::move(entry));
  }
  boundExchange();
  auto lock = lockStore(util::FileLock::Mode::Exclusive);
  if (!lock) return util::fail(util::wrap("saving exchange.json", lock.error()));
  if (auto st = canSeal(exchange_.file); !st) return st;
  if (auto st = refresh({&exchange_}); !st) return st;
  boundExchange();
  return saveLayer(exchange_);
}

void Memory::fitEntry(ContextEntry& e) {
  if (e.Content.size() <= kMaxExchangeEntryBytes) return;
  const size_t total = e.Content.size();
  // The note's length depends on the kept length's digits: the longest it can be is left room for.
  const std::string longest = fmt::format(kCutNote, total, total);
  std::string kept(util::cutBytes(e.Content, kMaxExchangeEntryBytes - longest.size()));
  const size_t keptBytes = kept.size();
  e.Content = std::move(kept) + fmt::format(kCutNote, keptBytes, total);
  e.Tokens = estimateTokens(e.Content);
}

void Memory::boundExchange() {
  auto& all = exchange_.entries;
  for (auto& e : all) fitEntry(e);  // a file written before entries were cut
  // Several stores share the file (two consoles): the newest by time are kept, whoever wrote them.
  std::stable_sort(all.begin(), all.end(), byCreated);
  size_t keep = 0;
  size_t bytes = 0;
  for (auto it = all.rbegin(); it != all.rend() && keep < kMaxExchangeEntries; ++it) {
    if (bytes + it->Content.size() > kMaxExchangeBytes) break;
    bytes += it->Content.size();
    ++keep;
  }
  if (keep == all.size()) return;
  all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(keep));
  // A pending entry the bound dropped is no longer to be written.
  std::unordered_map<std::string, std::vector<const ContextEntry*>> kept;
  for (const auto& e : all) kept[e.ID].push_back(&e);
  std::erase_if(exchange_.pending, [&](const ContextEntry& p) {
    auto it = kept.find(p.ID);
    return it == kept.end() ||
           std::none_of(it->second.begin(), it->second.end(), [&](const ContextEntry* e) { return sameEntry(*e, p); });
  });
}

std::vector<ContextEntry> Memory::GetContext(const std::string&, int budget) const {
  std::shared_lock lk(mu);
  std::vector<ContextEntry> taken;
  int64_t total = 0;
  bool full = false;
  for (const auto* layer : {&exchange_.entries, &warm_.entries, &cold_.entries}) {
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
  for (const auto* layer : {&exchange_.entries, &warm_.entries, &cold_.entries, &hot_}) {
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
      {"warm_entries", static_cast<int64_t>(warm_.entries.size())},
      {"warm_tokens", sumTokens(warm_.entries)},
      {"cold_entries", static_cast<int64_t>(cold_.entries.size())},
      {"cold_tokens", sumTokens(cold_.entries)},
      {"exchange_entries", static_cast<int64_t>(exchange_.entries.size())},
      {"exchange_tokens", sumTokens(exchange_.entries)},
      {"total_entries", static_cast<int64_t>(hot_.size() + warm_.entries.size() + cold_.entries.size() +
                                             exchange_.entries.size())},
  };
}

util::Status Memory::Flush() {
  std::unique_lock lk(mu);
  auto lock = lockStore(util::FileLock::Mode::Exclusive);
  if (!lock) return util::fail(util::wrap("saving the memory layers", lock.error()));
  if (auto st = canSeal(exchange_.file); !st) return st;
  if (auto st = refresh({&exchange_, &warm_, &cold_}); !st) return st;
  boundExchange();
  if (auto st = saveLayer(exchange_); !st) return st;
  if (auto st = saveLayer(warm_); !st) return st;
  return saveLayer(cold_);
}

}  // namespace solvaren::memory
