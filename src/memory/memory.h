// The layered memory store: hot entries in memory only, warm digests of older hot entries, cold
// (older warm entries) and the exchange layer of saved conversation entries. The warm, cold and
// exchange layers live in encrypted files (0600) in the storage folder, each replaced atomically
// as a whole; when encryption fails the save fails and the previous file stays. Unreadable or
// undecryptable layer files load as empty layers, and are kept: before the first save of such a
// layer the old file is renamed aside ("<file>.unreadable-<YYYYMMDD-HHMMSS>", logged), so a
// missing or replaced key file never destroys earlier memory. No language model is involved.
//
// The exchange layer is bounded: it keeps the newest kMaxExchangeEntries entries whose contents
// total at most kMaxExchangeBytes (always at least the newest one); the entries saved first are
// dropped first, in memory and, with the next save, from the file. A larger file written before
// the bound loads whole and is cut to it there. So a save costs at most one write of the bounded
// file however many sessions came before, and "/search" still reaches many sessions back.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "types/context_entry.h"
#include "util/clock.h"
#include "util/error.h"

namespace solvaren::memory {

using types::ContextEntry;

class Memory {
 public:
  // Adds to the hot layer (folding its older half into warm when over the limit).
  util::Status Add(ContextEntry entry);
  // Newest entries the exchange layer keeps, and the total bytes of their contents.
  static constexpr size_t kMaxExchangeEntries = 2000;
  static constexpr size_t kMaxExchangeBytes = 2 << 20;

  // Adds the entries, in order, to the exchange layer (cut to its bound) and saves exchange.json
  // once; the entries stay even when saving fails. One entry is a batch of one.
  util::Status SaveToExchange(std::vector<ContextEntry> entries);
  util::Status SaveToExchange(ContextEntry entry);
  // Newest exchange, warm and cold entries that fit the token budget, oldest first.
  std::vector<ContextEntry> GetContext(const std::string& query, int budget) const;
  // Entries whose content contains the query (any case), newest first.
  util::Result<std::vector<ContextEntry>> Search(const std::string& query, int limit) const;
  std::map<std::string, int64_t> Stats() const;
  void ClearHot();
  util::Status Flush();

  const std::string& storagePath() const { return storagePath_; }
  void setClock(std::shared_ptr<util::Clock> clock) { clock_ = std::move(clock); }

 private:
  friend util::Result<std::unique_ptr<Memory>> New(const config::MemoryConfig& cfg);
  explicit Memory(const config::MemoryConfig& cfg) : cfg_(cfg) {}

  void loadAll();
  // The entries of a layer file; nullopt when a file is there that cannot be read, decrypted or
  // decoded (its content is kept, see setAside).
  std::optional<std::vector<ContextEntry>> loadLayer(const std::string& file) const;
  std::vector<ContextEntry> loadLayerNoting(const std::string& file);
  util::Status setAside(const std::string& file);
  util::Status saveLayer(const std::string& file, const std::vector<ContextEntry>& entries);
  // Drops the oldest exchange entries past the bound; mu held.
  void boundExchange();
  void compactHot();
  void compactWarm();
  ContextEntry compactHotToWarm(const std::vector<ContextEntry>& entries, std::string summary) const;
  util::WallTime now() const;

  config::MemoryConfig cfg_;
  std::string storagePath_;
  std::vector<ContextEntry> hot_;
  std::vector<ContextEntry> warm_;
  std::vector<ContextEntry> cold_;
  std::vector<ContextEntry> exchange_;
  // Layer files found unreadable at load, still in place: renamed aside before their first save.
  std::set<std::string> unreadable_;
  mutable std::shared_mutex mu;
  int64_t hotTokens_ = 0;
  std::shared_ptr<util::Clock> clock_ = util::Clock::real();
};

// Errors: "cannot determine home directory: ...", "creating storage dir: ...".
util::Result<std::unique_ptr<Memory>> New(const config::MemoryConfig& cfg);

// The digest of entries: "[HH:MM] content\n" per entry, contents cut at 300 bytes + "...".
std::string summarize(const std::vector<ContextEntry>& entries);
// Byte length / 4.
int64_t estimateTokens(std::string_view content);

}  // namespace solvaren::memory
