// The layered memory store: hot entries in memory only, warm digests of older hot entries, cold
// (older warm entries) and the exchange layer of saved conversation entries. The warm, cold and
// exchange layers live in encrypted files (0600) in the storage folder, each replaced atomically
// as a whole; when encryption fails the save fails and the previous file stays. No language model
// is involved.
//
// Several processes may use one store at once (two consoles in one project). Every change to the
// files happens under a lock on the lock file "store.lock" in the storage folder, held across
// processes (util::FileLock): the store reads the layers' files again, puts its own entries not
// yet saved after what is there, makes its change and writes, so no process's entries are
// replaced by another's copy. Loading takes the lock shared. The layers in memory are as the
// files were at this store's last load or change, plus its own entries; the readers (GetContext,
// Search, Stats) do not read the files again.
//
// A layer file that is there but cannot be decrypted or decoded (another or a missing key, a
// damaged file) reads as nothing, at the load and at every change, and is never written over: the
// change that would replace it first renames it aside ("<file>.unreadable-<YYYYMMDD-HHMMSS>",
// logged) once the new content is sealed, and writes what this store holds. A file that cannot be
// read at all (no permission, an I/O error) fails the change and stays as it is; the store's own
// entries stay in memory for the next change.
//
// The exchange layer is bounded: it keeps the newest kMaxExchangeEntries entries (by their time,
// whichever store saved them) whose contents total at most kMaxExchangeBytes; the oldest are
// dropped first, in memory and, with the next save, from the file. One entry keeps at most
// kMaxExchangeEntryBytes (half the layer): a longer content is cut there, its end replaced by
// "\n[entrada cortada: guardados os primeiros <kept> de <total> bytes]", so one long answer never
// pushes out the question before it. A larger file written before the bound loads whole and is
// cut to it there. So a save costs at most one write of the bounded file however many sessions
// came before, and "/search" still reaches many sessions back.
//
// Locks: `mu` (this process) is taken before the lock file, never the other way round.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "types/context_entry.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/file_lock.h"

namespace solvaren::memory {

using types::ContextEntry;

class Memory {
 public:
  // Adds to the hot layer (folding its older half into warm when over the limit). The entry is
  // added whatever happens; the result is the failure to write the folded digest (warm.json, and
  // cold.json when warm moves), which stays in memory for the next change to write.
  util::Status Add(ContextEntry entry);
  // Newest entries the exchange layer keeps, and the total bytes of their contents.
  static constexpr size_t kMaxExchangeEntries = 2000;
  static constexpr size_t kMaxExchangeBytes = 2 << 20;
  // The longest content one exchange entry keeps: half the layer's bytes, so one long answer never
  // takes the whole layer (the question before it and earlier sessions stay).
  static constexpr size_t kMaxExchangeEntryBytes = kMaxExchangeBytes / 2;

  // Adds the entries, in order, to the exchange layer (cut to its bound) and saves exchange.json
  // once; the entries stay even when saving fails. One entry is a batch of one.
  util::Status SaveToExchange(std::vector<ContextEntry> entries);
  util::Status SaveToExchange(ContextEntry entry);
  // Newest exchange, warm and cold entries that fit the token budget, oldest first.
  std::vector<ContextEntry> GetContext(const std::string& query, int budget) const;
  // Entries whose content contains the query (any case), newest first.
  util::Result<std::vector<ContextEntry>> Search(const std::string& query, int limit) const;
  std::map<std::string, int64_t> Stats() const;
  // Folds the whole hot layer into one warm entry and empties it; the failure to write warm.json
  // (the digest then stays in memory for the next change).
  util::Status ClearHot();
  util::Status Flush();

  const std::string& storagePath() const { return storagePath_; }
  void setClock(std::shared_ptr<util::Clock> clock) { clock_ = std::move(clock); }

 private:
  friend util::Result<std::unique_ptr<Memory>> New(const config::MemoryConfig& cfg);
  explicit Memory(const config::MemoryConfig& cfg) : cfg_(cfg) {}

  // A layer kept in a file: its entries, and those of them made here and not yet written (in
  // the order made, the last ones of `entries` after a read of the file).
  struct Layer {
    const char* file;
    std::vector<ContextEntry> entries;
    std::vector<ContextEntry> pending;
    // The file, when last read, could not be decoded: renamed aside before it is written.
    bool unreadable = false;
  };
  // What a layer file holds: nullopt when it is there but cannot be decrypted or decoded; an
  // error when it cannot be read.
  util::Result<std::optional<std::vector<ContextEntry>>> readLayerFile(const std::string& file) const;
  util::Result<util::FileLock> lockStore(util::FileLock::Mode mode) const;
  void loadAll();
  // Under mu and the store lock: the layers' entries become their files' followed by the
  // pending ones (an unreadable file keeps what is in memory). Nothing changes on an error.
  util::Status refresh(std::initializer_list<Layer*> layers);
  // Under mu and the store lock: seals the entries and writes the file (an unreadable one set
  // aside first); the pending entries are written with it.
  util::Status saveLayer(Layer& layer);
  util::Status setAside(const std::string& file);
  // Adds an entry made here to the layer and to its pending ones.
  static void addPending(Layer& layer, ContextEntry entry);
  // Orders the exchange entries by time and drops the oldest past the bound (from the pending ones
  // too); entries over kMaxExchangeEntryBytes are cut first. mu held.
  void boundExchange();
  // Cuts an entry's content to kMaxExchangeEntryBytes, ending it with a note of what was kept.
  static void fitEntry(ContextEntry& e);
  // Brings warm and cold up to date, runs the change, moves warm's older half to cold when over
  // its limit (moveWarm) and writes cold, then warm; mu held. The change stays in memory when
  // the store cannot be locked, read or written; the result says why.
  util::Status changeWarm(const std::function<void()>& change, bool moveWarm);
  util::Status compactHot();
  // Moves warm's older half to the end of cold when warm is over its limit; whether it did.
  bool compactWarm();
  ContextEntry compactHotToWarm(const std::vector<ContextEntry>& entries, std::string summary) const;
  util::WallTime now() const;

  config::MemoryConfig cfg_;
  std::string storagePath_;
  std::vector<ContextEntry> hot_;
  Layer warm_{"warm.json", {}, {}, false};
  Layer cold_{"cold.json", {}, {}, false};
  Layer exchange_{"exchange.json", {}, {}, false};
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
