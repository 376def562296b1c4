/*
 * Exercises a layered, encrypted store of conversation entries through its public calls and
 * through the files it leaves in a scratch home folder. A test usually opens a store, adds entries
 * to the hot layer or saves them to the exchange layer, then opens a second store on the same
 * folder to see what reached the disk. Hot entries are folded into warm digests and warm ones move
 * on to cold as token limits are passed, while exchange is bounded by entry count and bytes. The
 * fixture's fake clock fixes the time stamps, and with them the names of files kept aside. Limits
 * are read from the fixture's configuration at opening, so a test changes them before it calls
 * open().
 */
#include "memory/memory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "memory/crypto.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"
#include "support/scratch.h"

namespace solvaren::memory {
namespace {

using testing::ScratchHome;
using namespace std::chrono_literals;

// Takes calendar values as people write them, while std::tm counts years from 1900 and months from
// zero. The -1 for tm_isdst lets mktime work out whether daylight saving applies, so the hour
// stays right in whatever zone the tests run.
util::WallTime localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return util::WallClock::from_time_t(std::mktime(&tm));
}

// Without a time the entry carries the clock's epoch value, which the store replaces with its own
// clock's time on saving, as the first test checks.
ContextEntry entry(std::string content, util::WallTime at = {}) {
  ContextEntry e;
  e.Content = std::move(content);
  e.CreatedAt = at;
  return e;
}

// Gives each test its own home folder, so that the "~" in the storage path resolves inside it. The
// key path is reset in SetUp because it is set through a free function and not through a store,
// and could otherwise carry over from another test.
struct MemoryFixture : ::testing::Test {
  ScratchHome home;
  config::MemoryConfig cfg;
  // 2025-01-02 03:04:05 in the local zone, which names the files kept aside.
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>(localTime(2025, 1, 2, 3, 4, 5));
  std::string storage() const { return home.dir.path + "/.solvaren/memory"; }
  void SetUp() override {
    setKeyPath("");
    cfg.StoragePath = "~/.solvaren/memory";
  }
  // Each call builds a separate store over the same folder, which is how the tests imitate a
  // restart or a second console. The fake clock goes in after New has loaded the layers, so only
  // what happens from then on is stamped with it, including the names given to unreadable files at
  // a later save.
  std::unique_ptr<Memory> open() {
    auto m = New(cfg);
    EXPECT_TRUE(m) << m.error().message;
    (*m)->setClock(clock);
    return std::move(*m);
  }
  std::string layerFile(const std::string& name) { return home.dir.read(".solvaren/memory/" + name); }
};

TEST_F(MemoryFixture, ExchangeIsSavedEncryptedPrivateAndReadBack) {
  auto m = open();
  EXPECT_EQ(m->storagePath(), storage());
  ContextEntry e = entry("olá mundo, doze");
  // Layer and Tokens are filled with wrong values on purpose: the store has to set both itself,
  // while the tags must come back as given.
  e.Layer = "whatever";
  e.Tokens = 999;
  e.Tags = {"t"};
  ASSERT_TRUE(m->SaveToExchange(e));
  std::string raw = layerFile("exchange.json");
  EXPECT_TRUE(IsEncrypted(raw));
  EXPECT_EQ(raw.find("olá"), std::string::npos);
  EXPECT_EQ(home.dir.mode(".solvaren/memory/exchange.json"), 0600u);

  auto again = open();
  auto found = *again->Search("MUNDO", 5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Layer, "exchange");
  // Tokens are bytes divided by four, rounded down. The text has 15 characters, but "á" takes two
  // bytes in UTF-8, so 16 / 4 gives 4, where counting characters would give 3.
  EXPECT_EQ(found[0].Tokens, static_cast<int64_t>(std::string("olá mundo, doze").size() / 4));
  EXPECT_TRUE(found[0].ID.starts_with("exchange-"));
  EXPECT_EQ(found[0].Tags, std::vector<std::string>{"t"});
  EXPECT_EQ(found[0].CreatedAt, clock->now());
}

TEST_F(MemoryFixture, WhenEncryptionFailsTheSaveFailsAndThePreviousFileStays) {
  auto m = open();
  ASSERT_TRUE(m->SaveToExchange(entry("primeira")));
  std::string before = layerFile("exchange.json");
  // The key is spoilt while the store is open, so the second save must consult the key file again
  // and fail, without falling back to plain text.
  home.dir.write(".solvaren/memory.key", "broken");
  ::testing::internal::CaptureStderr();
  auto st = m->SaveToExchange(entry("segunda, em claro?"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(layerFile("exchange.json"), before);
  EXPECT_NE(err.find("[WARN] encryption failed"), std::string::npos);
  EXPECT_EQ(m->Stats().at("exchange_entries"), 2);  // kept in memory all the same
}

TEST_F(MemoryFixture, UnreadableLayerFilesLoadAsEmptyLayers) {
  home.dir.write(".solvaren/memory/exchange.json", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY");  // Base64, wrong key
  home.dir.write(".solvaren/memory/warm.json", "{ not json");
  home.dir.write(".solvaren/memory/cold.json", "%%% garbage %%%");
  auto m = open();
  // None of the three broken files makes opening fail; the damage shows only as empty layers.
  EXPECT_EQ(m->Stats().at("total_entries"), 0);
  // The next save writes a new file; the unreadable one is kept beside it.
  ASSERT_TRUE(m->SaveToExchange(entry("novo")));
  EXPECT_EQ(open()->Stats().at("exchange_entries"), 1);
  EXPECT_EQ(home.dir.read(".solvaren/memory/exchange.json.unreadable-20250102-030405"), "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY");
}

// Directory iteration has no defined order, so the names are sorted to allow comparison with a
// fixed list.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Many sessions saved one after another: the store keeps the newest 2,000 entries whose contents
// total at most 2 MiB (always the newest one), in memory and in the file read back.
TEST_F(MemoryFixture, TheExchangeStoreStaysWithinItsBoundAcrossManySessions) {
  // The expected count is whichever bound bites first. For 1,200 entries of 4,096 bytes the byte
  // bound allows 2,097,152 / 4,096 = 512, well below 2,000 entries.
  struct Case {
    int sessions;
    int perSession;
    size_t contentBytes;
    int64_t kept;
  };
  const Case cases[] = {
      {30, 100, 20, 2000},               // entries bound: 3,000 saved
      {12, 100, 4096, 512},              // bytes bound: 2 MiB / 4 KiB
      {3, 1, 3 << 20, 2},                // entries over the bytes bound, each cut to half of it
      {5, 100, 20, 500},                 // under both: nothing dropped
  };
  for (const auto& c : cases) {
    // Each case starts from an empty store. The key file lies beside this folder, not in it, and
    // so survives the removal.
    std::filesystem::remove_all(storage());
    auto m = open();
    util::WallTime t0 = clock->now();
    int n = 0;
    for (int session = 0; session < c.sessions; ++session) {
      std::vector<ContextEntry> batch;
      for (int i = 0; i < c.perSession; ++i, ++n) {
        // The number stands at the front and has a fixed width, so it survives the cutting of
        // oversized content and no number is part of another. Padding brings each text to the
        // exact size the byte bound is worked out from.
        std::string text = fmt::format("entry {:05} ", n);
        text.resize(c.contentBytes, '.');
        batch.push_back(entry(text, t0 + std::chrono::seconds(n)));
      }
      ASSERT_TRUE(m->SaveToExchange(std::move(batch)));
      // Checked after every session, since the bound has to hold in the running store and not only
      // once the file is loaded again.
      ASSERT_LE(m->Stats().at("exchange_entries"), 2000);
    }
    auto again = open();
    EXPECT_EQ(again->Stats().at("exchange_entries"), c.kept) << c.contentBytes;
    // The newest survive; the first saved went first.
    const int firstKept = n - static_cast<int>(c.kept);
    // In the first case n is 3,000 and firstKept is 1,000: entries 02999 and 01000 must be found
    // and 00999 must not, which pins the cut to the exact entry.
    EXPECT_EQ(again->Search(fmt::format("entry {:05} ", n - 1), 5)->size(), 1u);
    EXPECT_EQ(again->Search(fmt::format("entry {:05} ", firstKept), 5)->size(), 1u);
    if (firstKept > 0) {
      EXPECT_TRUE(again->Search(fmt::format("entry {:05} ", firstKept - 1), 5)->empty());
    }
  }
}

// A file written before the bound (plain JSON here, as older stores are) still loads, cut to it.
TEST_F(MemoryFixture, AnOldExchangeFileOverTheBoundLoadsItsNewestEntries) {
  util::OrderedJson arr = util::OrderedJson::array();
  // All entries share one time, so their order in the file decides which count as oldest. With
  // 2,100 entries, the first 100 go: 00099 is the last one dropped and 00100 the first one kept.
  for (int i = 0; i < 2100; ++i)
    arr.push_back({{"id", fmt::format("e{}", i)}, {"layer", "exchange"}, {"content", fmt::format("old {:05}", i)},
                   {"tokens", 1}, {"created_at", "2025-01-01T10:00:00Z"}});
  home.dir.write(".solvaren/memory/exchange.json", arr.dump());
  auto m = open();
  EXPECT_EQ(m->Stats().at("exchange_entries"), 2000);
  EXPECT_EQ(m->Search("old 02099", 5)->size(), 1u);
  EXPECT_EQ(m->Search("old 00100", 5)->size(), 1u);
  EXPECT_TRUE(m->Search("old 00099", 5)->empty());
}

// One answer larger than the layer's bound: it is kept cut (saying so), and it does not push out
// the question before it nor the sessions before.
TEST_F(MemoryFixture, AnEntryOverTheBoundIsCutAndTheEntriesBeforeItStay) {
  auto m = open();
  const util::WallTime t0 = clock->now();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(m->SaveToExchange(entry(fmt::format("[user] earlier {}", i), t0 + std::chrono::seconds(i))));
  // The prefix is 12 bytes, so the whole entry has 12 + 5,452,595 = 5,452,607 bytes, the figure
  // the cut notice must quote.
  std::string huge = "[assistant] " + std::string(5452595, 'a');
  std::vector<ContextEntry> session;
  session.push_back(entry("[user] write me the long report", t0 + 10s));
  session.push_back(entry(huge, t0 + 11s));
  ASSERT_TRUE(m->SaveToExchange(std::move(session)));

  auto reopened = open();
  // The same checks run on the store that did the saving and on one read back from the file, so
  // the cut must be identical in memory and on disk.
  for (auto* store : {m.get(), reopened.get()}) {
    EXPECT_EQ(store->Stats().at("exchange_entries"), 5);
    EXPECT_EQ(store->Search("write me the long report", 5)->size(), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store->Search(fmt::format("earlier {}", i), 5)->size(), 1u);
    auto cut = store->Search("[assistant] aaa", 5).value();
    ASSERT_EQ(cut.size(), 1u);
    // The notice counts towards the half, so two cut entries still fit the layer together.
    EXPECT_LE(cut[0].Content.size(), Memory::kMaxExchangeBytes / 2);
    EXPECT_TRUE(cut[0].Content.starts_with("[assistant] aaaa"));
    // The notice begins with the only line break before its own text, so the offset of the first
    // '\n' equals the number of original bytes kept, which is the number the notice must state.
    EXPECT_TRUE(cut[0].Content.ends_with("\n[entrada cortada: guardados os primeiros " +
                                         std::to_string(cut[0].Content.find('\n')) + " de 5452607 bytes]"))
        << cut[0].Content.substr(cut[0].Content.size() - 80);
  }
}

// Two stores of one folder (two consoles) whose entries interleave in time: the bound keeps the
// newest by time from both, whichever saved last.
TEST_F(MemoryFixture, TheBoundKeepsTheNewestOfBothWritersByTime) {
  // Both stores are opened before either saves, so neither has loaded the other's entries. The
  // later save can keep them only by merging with what the file holds by then.
  auto a = open();
  auto b = open();
  const util::WallTime t0 = clock->now();
  std::vector<ContextEntry> fromB;
  // B's entries fall on even seconds and A's on odd ones. B 0249 is at second 498 and A 0249 at
  // 499, the last two dropped; B 0250 at second 500 is the oldest kept. Dropping by order of
  // saving would remove only B's entries.
  for (int k = 0; k < 1000; ++k) fromB.push_back(entry(fmt::format("B {:04};", k), t0 + std::chrono::seconds(2 * k)));
  ASSERT_TRUE(b->SaveToExchange(std::move(fromB)));
  std::vector<ContextEntry> fromA;
  for (int k = 0; k < 1500; ++k)
    fromA.push_back(entry(fmt::format("A {:04};", k), t0 + std::chrono::seconds(2 * k + 1)));
  ASSERT_TRUE(a->SaveToExchange(std::move(fromA)));

  auto both = open();
  EXPECT_EQ(both->Stats().at("exchange_entries"), 2000);
  // 2,500 saved: the 500 oldest by time go, 250 of each (times 0 to 499).
  EXPECT_EQ(both->Search("B 0999;", 5)->size(), 1u);
  EXPECT_EQ(both->Search("A 1499;", 5)->size(), 1u);
  EXPECT_EQ(both->Search("B 0250;", 5)->size(), 1u);
  EXPECT_EQ(both->Search("A 0250;", 5)->size(), 1u);
  EXPECT_TRUE(both->Search("B 0249;", 5)->empty());
  EXPECT_TRUE(both->Search("A 0249;", 5)->empty());
}

// An empty batch counts as success and does not even create the file.
TEST_F(MemoryFixture, AnEmptyBatchWritesNothing) {
  auto m = open();
  ASSERT_TRUE(m->SaveToExchange(std::vector<ContextEntry>{}));
  EXPECT_FALSE(home.dir.exists(".solvaren/memory/exchange.json"));
}

// A missing or replaced key file must not turn the next save into the loss of every layer.
TEST_F(MemoryFixture, LayersTheKeyCannotOpenAreKeptAsideNotOverwritten) {
  {
    auto m = open();
    ASSERT_TRUE(m->SaveToExchange(entry("lembrança antiga")));
    // With limits of one token, the adds made by the next store push part of the hot layer into
    // warm, so that warm.json exists and is encrypted with the old key before that key goes.
    cfg.MaxContextHot = 1;
    cfg.MaxContextWarm = 1;
  }
  auto first = open();
  ASSERT_TRUE(first->Add(entry("quente um, com texto suficiente", clock->now())));
  ASSERT_TRUE(first->Add(entry("quente dois, com texto suficiente", clock->now())));
  ASSERT_TRUE(first->Add(entry("quente três, com texto suficiente", clock->now())));
  const std::string oldKey = home.dir.read(".solvaren/memory.key");
  const std::string oldExchange = layerFile("exchange.json");
  const std::string oldWarm = layerFile("warm.json");
  ASSERT_FALSE(oldWarm.empty());

  std::filesystem::remove(home.dir.path + "/.solvaren/memory.key");  // lost, or replaced by a new one
  // Starts capturing before the store is opened, so a message from loading as well as from saving
  // would be seen.
  util::LogCapture logs;
  auto m = open();
  EXPECT_EQ(m->Stats().at("exchange_entries"), 0);
  ASSERT_TRUE(m->SaveToExchange(entry("lembrança nova")));
  EXPECT_TRUE(m->ClearHot());
  // Writes the exchange layer a second time and the other layers too. The exact listing below then
  // shows that one damaged file is set aside once, not again at each write, and that no temporary
  // files stay behind.
  ASSERT_TRUE(m->Flush());
  EXPECT_EQ(filesIn(storage()),
            (std::vector<std::string>{"cold.json", "exchange.json", "exchange.json.unreadable-20250102-030405",
                                      "store.lock", "warm.json", "warm.json.unreadable-20250102-030405"}));
  EXPECT_EQ(layerFile("exchange.json.unreadable-20250102-030405"), oldExchange);
  EXPECT_EQ(layerFile("warm.json.unreadable-20250102-030405"), oldWarm);
  EXPECT_TRUE(logs.contains("[memory] exchange.json could not be read (another or a missing key?); kept as "
                            "exchange.json.unreadable-20250102-030405"))
      << logs.text();
  EXPECT_EQ(open()->Stats().at("exchange_entries"), 1);

  // With the old key back, the kept layer reads as it was.
  home.dir.write(".solvaren/memory.key", oldKey);
  // Decrypt works on the bytes read before the key was lost, and those were just shown to equal
  // the file kept aside, so success here means that file can be recovered.
  auto plain = Decrypt(oldExchange);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("lembrança antiga"), std::string::npos);
}

// The fixed clock makes the new name collide with a file that is already there. The store must
// then add "-1" and not replace the earlier copy, as a plain rename would.
TEST_F(MemoryFixture, AsideNamesNeverReplaceAnEarlierOne) {
  home.dir.write(".solvaren/memory/warm.json", "{ first");
  home.dir.write(".solvaren/memory/warm.json.unreadable-20250102-030405", "kept before");
  auto m = open();
  EXPECT_TRUE(m->ClearHot());
  // An entry is needed so that the second ClearHot has something to fold, which forces a write of
  // warm.json and, at the latest then, the setting aside of the broken one.
  ASSERT_TRUE(m->Add(entry("x")));
  EXPECT_TRUE(m->ClearHot());
  EXPECT_EQ(layerFile("warm.json.unreadable-20250102-030405"), "kept before");
  EXPECT_EQ(layerFile("warm.json.unreadable-20250102-030405-1"), "{ first");
}

// Covers both accepted shapes, a bare array of entries and an object with an "entries" member,
// without encryption.
TEST_F(MemoryFixture, PlainJsonLayerFilesAreRead) {
  home.dir.write(".solvaren/memory/exchange.json",
                 R"([{"id":"a","layer":"exchange","content":"x","tokens":1,"created_at":"2025-01-01T10:00:00Z"}])");
  home.dir.write(".solvaren/memory/warm.json",
                 R"({"entries":[{"id":"w","layer":"warm","content":"y","tokens":2,"created_at":"2025-01-01T10:00:00Z"}]})");
  home.dir.write(".solvaren/memory/cold.json", R"({"entries":[]})");
  auto m = open();
  auto s = m->Stats();
  EXPECT_EQ(s.at("exchange_entries"), 1);
  EXPECT_EQ(s.at("warm_entries"), 1);
  // The count comes from the file: content "y" is one byte, which would give 1 / 4 = 0 tokens if
  // it were worked out anew.
  EXPECT_EQ(s.at("warm_tokens"), 2);
  EXPECT_EQ(s.at("cold_entries"), 0);
}

TEST_F(MemoryFixture, HotFoldsItsOlderHalfIntoWarm) {
  auto m = open();
  util::WallTime t0 = clock->now();
  // Five entries of 1,598 tokens (7,990 in all); the next one of 40 goes over 8,000.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(m->Add(entry(std::string(1598 * 4, 'a' + i), t0 + std::chrono::minutes(i))));
  EXPECT_EQ(m->Stats().at("hot_tokens"), 7990);
  // 7,990 + 40 = 8,030 passes the limit, so the older half of the five, rounded down to two, is
  // folded into one digest. Three old entries and the new one stay: 3 * 1,598 + 40 = 4,834 tokens.
  ASSERT_TRUE(m->Add(entry(std::string(160, 'z'), t0 + 10min)));
  auto s = m->Stats();
  EXPECT_EQ(s.at("hot_entries"), 4);
  EXPECT_EQ(s.at("hot_tokens"), 3 * 1598 + 40);
  EXPECT_EQ(s.at("warm_entries"), 1);

  // Four entries are still hot and the budget is ample, yet only the digest comes back: GetContext
  // leaves the hot layer out.
  auto warm = m->GetContext("", 1000000);
  ASSERT_EQ(warm.size(), 1u);
  EXPECT_EQ(warm[0].Summary, "Resumo de 2 entradas");
  EXPECT_EQ(warm[0].Layer, "warm");
  // A digest has one line per folded entry: its local time, its first 300 bytes and three dots.
  std::string expected = "[" + util::formatLocal(t0, "%H:%M") + "] " + std::string(300, 'a') + "...\n" + "[" +
                         util::formatLocal(t0 + 1min, "%H:%M") + "] " + std::string(300, 'b') + "...\n";
  EXPECT_EQ(warm[0].Content, expected);
  // Each line is 8 bytes of time stamp, 300 of content and 4 of dots and line break, 312 in all.
  // Two lines make 624 bytes, or 156 tokens.
  EXPECT_EQ(warm[0].Tokens, static_cast<int64_t>(expected.size() / 4));
  EXPECT_TRUE(IsEncrypted(layerFile("warm.json")));
}

// At 40,000 / 4 = 10,000 tokens the entry is over the hot limit by itself, but there is nothing
// older to fold, so it stays.
TEST_F(MemoryFixture, ASingleOversizedEntryStaysHot) {
  auto m = open();
  ASSERT_TRUE(m->Add(entry(std::string(40000, 'x'))));
  EXPECT_EQ(m->Stats().at("hot_entries"), 1);
  EXPECT_EQ(m->Stats().at("warm_entries"), 0);
}

TEST_F(MemoryFixture, WarmOverItsLimitMovesItsFirstHalfToCold) {
  cfg.MaxContextHot = 10;
  cfg.MaxContextWarm = 100;
  auto m = open();
  util::WallTime t0 = clock->now();
  // Each fold makes a warm digest of about 80 tokens (one 300-byte line).
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(m->Add(entry(std::string(1000, 'a'), t0 + std::chrono::minutes(i))));
  auto s = m->Stats();
  EXPECT_GT(s.at("cold_entries"), 0);
  // Leaves room for one digest above the limit.
  EXPECT_LE(s.at("warm_tokens"), 100 + 80);
  // Cold entries keep the layer name they had.
  auto all = *m->Search("", 100);
  for (const auto& e : all) EXPECT_NE(e.Layer, "cold");
  EXPECT_TRUE(IsEncrypted(layerFile("cold.json")));
}

// Unlike the fold caused by the limit, this one takes every hot entry and not just the older half,
// and it marks the digest with another summary text.
TEST_F(MemoryFixture, ClearHotFoldsEverythingIntoOneWarmEntry) {
  auto m = open();
  ASSERT_TRUE(m->Add(entry("um")));
  ASSERT_TRUE(m->Add(entry("dois")));
  EXPECT_TRUE(m->ClearHot());
  auto s = m->Stats();
  EXPECT_EQ(s.at("hot_entries"), 0);
  EXPECT_EQ(s.at("hot_tokens"), 0);
  EXPECT_EQ(s.at("warm_entries"), 1);
  EXPECT_EQ(m->GetContext("", 100)[0].Summary, "Resumo de sessão");
}

TEST_F(MemoryFixture, GetContextTakesNewestEntriesThatFit) {
  auto m = open();
  util::WallTime t0 = clock->now();
  ASSERT_TRUE(m->SaveToExchange(entry(std::string(240, 'a'), t0)));          // 60 tokens
  ASSERT_TRUE(m->SaveToExchange(entry(std::string(200, 'b'), t0 + 1min)));   // 50
  ASSERT_TRUE(m->SaveToExchange(entry(std::string(120, 'c'), t0 + 2min)));   // 30, newest
  // Going back from the newest, 30 + 50 = 80 fits in 100, and 60 more would make 140. The two
  // chosen come back oldest first, and the query has no effect on the choice.
  auto got = m->GetContext("ignored", 100);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Tokens, 50);
  EXPECT_EQ(got[1].Tokens, 30);
  // A budget of zero or less yields nothing here, unlike GetSmartContext, where it selects a
  // default.
  EXPECT_TRUE(m->GetContext("", 0).empty());
  EXPECT_TRUE(m->GetContext("", -5).empty());
}

// Search ignores letter case and looks through the hot layer as well as exchange, returning both
// in one list by time.
TEST_F(MemoryFixture, SearchMatchesContentAndStopsAtTheLimit) {
  auto m = open();
  util::WallTime t0 = clock->now();
  ASSERT_TRUE(m->SaveToExchange(entry("Alpha one", t0)));
  ASSERT_TRUE(m->SaveToExchange(entry("beta", t0 + 1min)));
  ASSERT_TRUE(m->Add(entry("ALPHA two", t0 + 2min)));
  auto two = *m->Search("alpha", 5);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Content, "ALPHA two");  // newest first
  // A limit of zero still returns one match, so it cannot be used to ask for none. An empty query,
  // checked next, matches every entry.
  EXPECT_EQ(m->Search("alpha", 0)->size(), 1u);
  EXPECT_EQ(m->Search("", 10)->size(), 3u);
}

TEST_F(MemoryFixture, StatsKeys) {
  auto s = open()->Stats();
  std::vector<std::string> keys;
  for (auto& [k, v] : s) keys.push_back(k);
  // Keys are compared in the order the map yields them, so this fixes the sorted order as well as
  // the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"cold_entries", "cold_tokens", "exchange_entries", "exchange_tokens",
                                            "hot_entries", "hot_tokens", "total_entries", "warm_entries",
                                            "warm_tokens"}));
}

// Even layers with no entries are written, as an encrypted empty array.
TEST_F(MemoryFixture, FlushWritesEveryLayer) {
  auto m = open();
  ASSERT_TRUE(m->Flush());
  for (const char* f : {"exchange.json", "warm.json", "cold.json"}) {
    EXPECT_TRUE(IsEncrypted(layerFile(f))) << f;
    EXPECT_EQ(*Decrypt(layerFile(f)), "[]") << f;
  }
}

TEST_F(MemoryFixture, AStoragePathThatCannotBeCreatedIsAnError) {
  // A regular file stands where a parent folder is needed, so creating the storage folder must
  // fail whatever the user's permissions.
  home.dir.write("file", "x");
  cfg.StoragePath = home.dir.path + "/file/memory";
  auto m = New(cfg);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message.starts_with("creating storage dir: ")) << m.error().message;
}

TEST_F(MemoryFixture, ADeeplyNestedLayerFileIsUnreadableAndKept) {
  // The text is well-formed JSON, only 100,000 objects deep. A parser that recurses without a
  // limit could run out of stack on it, so it has to be refused like any other unreadable file.
  std::string deep = "[";
  for (int i = 0; i < 100'000; ++i) deep += "{\"content\":";
  deep += "\"x\"" + std::string(100'000, '}') + "]";
  home.dir.write(".solvaren/memory/exchange.json", deep);
  auto m = open();
  EXPECT_EQ(m->Stats().at("exchange_entries"), 0);
  ASSERT_TRUE(m->SaveToExchange(entry("novo")));
  EXPECT_EQ(layerFile("exchange.json.unreadable-20250102-030405"), deep);
}

// A layer file that another writer left unreadable after this store read it: the next save keeps
// it aside with a message and writes what this store holds, never an empty layer over it.
TEST_F(MemoryFixture, ALayerFileDamagedAfterLoadingIsKeptAsideAtTheNextSave) {
  const struct {
    const char* name;
    std::string damaged;
  } cases[] = {
      {"garbage", "%%% damaged %%%"},
      {"another key", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"},
      {"cut JSON", R"([{"id":"a","layer":"exchange","content":"x")"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(storage());
    auto m = open();
    ASSERT_TRUE(m->SaveToExchange(entry("primeira lembrança")));
    // The damage comes after the first entry was saved, so the open store still holds that entry
    // in memory and can write it out again with the second one.
    home.dir.write(".solvaren/memory/exchange.json", c.damaged);
    util::LogCapture logs;
    ASSERT_TRUE(m->SaveToExchange(entry("segunda lembrança"))) << c.name;
    EXPECT_EQ(layerFile("exchange.json.unreadable-20250102-030405"), c.damaged) << c.name;
    EXPECT_TRUE(logs.contains("[memory] exchange.json could not be read (another or a missing key?); kept as "
                              "exchange.json.unreadable-20250102-030405"))
        << c.name << ": " << logs.text();
    auto again = open();
    EXPECT_EQ(again->Search("primeira", 5)->size(), 1u) << c.name;
    EXPECT_EQ(again->Search("segunda", 5)->size(), 1u) << c.name;
  }
}

// A store whose lock cannot be taken (here: a folder where the lock file belongs) fails the save
// with the reason; the entries stay and go to the file with the next save that can.
TEST_F(MemoryFixture, ASaveThatCannotLockTheStoreKeepsItsEntriesForTheNext) {
  auto m = open();
  // The lock path must be free before a folder can take its place. A folder cannot be opened for
  // writing, so locking fails even for root.
  std::filesystem::remove(storage() + "/store.lock");
  home.dir.mkdir(".solvaren/memory/store.lock");
  auto st = m->SaveToExchange(entry("antes do bloqueio"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("saving exchange.json: lock " + storage() + "/store.lock: "))
      << st.error().message;
  EXPECT_FALSE(home.dir.exists(".solvaren/memory/exchange.json"));
  // The failed save has already put the entry in the memory of the store, which is why the later
  // save writes both.
  EXPECT_EQ(m->Stats().at("exchange_entries"), 1);
  std::filesystem::remove(storage() + "/store.lock");
  ASSERT_TRUE(m->SaveToExchange(entry("depois")));
  auto again = open();
  EXPECT_EQ(again->Search("antes do bloqueio", 5)->size(), 1u);
  EXPECT_EQ(again->Search("depois", 5)->size(), 1u);
}

// Two processes on one store at the same time (two consoles in one project): each one's saved
// conversation and folded notes are all there afterwards, once each.
TEST_F(MemoryFixture, TwoProcessesSavingAtOnceKeepEachOthersEntries) {
  cfg.MaxContextHot = 40;   // every few hot entries fold into warm
  cfg.MaxContextWarm = 200; // and warm moves to cold
  constexpr int kSaves = 40;
  constexpr int kHot = 30;
  // The children announce on "ready" that they have loaded the store. "go" never carries data: a
  // child's read returns 0 once all write ends are closed, which is why each child closes its own
  // copy and the parent's close releases both together.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (const char* who : {"A", "B"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      // The child leaves with _exit on every path, so the test framework and the fixture objects
      // copied by fork are not torn down twice. Its exit code tells the parent which step failed.
      auto m = New(cfg);
      if (!m) ::_exit(10);
      // Both have read the store before either writes.
      char c = 1;
      if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 0) ::_exit(11);
      const util::WallTime t0 = util::WallClock::now();
      for (int i = 0; i < kSaves; ++i) {
        if (!(*m)->SaveToExchange(entry(fmt::format("console {} turn {:02};", who, i), t0 + std::chrono::seconds(i))))
          ::_exit(12);
        // A note is 11 + 80 = 91 bytes, below the 300 that a digest line keeps, so its text can
        // still be searched after folding.
        if (i < kHot) (void)(*m)->Add(entry(fmt::format("note {} {:02}; {}", who, i, std::string(80, '.')),
                                            t0 + std::chrono::seconds(i)));
      }
      // Folds what is still hot into warm; the notes left there would otherwise end with the
      // process.
      if (!(*m)->ClearHot()) ::_exit(13);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  char c;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(go[1]);  // both go at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: open, 11: start, 12: save, 13: the hot layer folded";
  }
  ::close(ready[0]);
  ::close(go[0]);

  auto m = open();
  EXPECT_EQ(m->Stats().at("exchange_entries"), 2 * kSaves);
  // Exactly one match is required: a lost write would give none, and a merge that added known
  // entries again would give two.
  for (const char* who : {"A", "B"}) {
    for (int i = 0; i < kSaves; ++i)
      EXPECT_EQ(m->Search(fmt::format("console {} turn {:02};", who, i), 5)->size(), 1u) << who << " turn " << i;
    for (int i = 0; i < kHot; ++i)
      EXPECT_EQ(m->Search(fmt::format("note {} {:02};", who, i), 5)->size(), 1u) << who << " note " << i;
  }
}

// With HOME unset and no entry in the password database: the store is the relative
// ".solvaren/memory", and a "~/" path is an error; nothing is written under "/".
TEST(MemoryNoHome, TheStoreIsRelativeNeverUnderTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without a password entry";
  // The folder is opened to all users because the child gives up root and must still be able to
  // create the store in it.
  testing::ScratchDir work;
  ::chmod(work.path.c_str(), 0777);
  // The change of user, folder and environment cannot be undone in this process, so it happens in
  // a child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("HOME");
    // The group has to change first, since after setuid the process no longer has the right to
    // change it.
    if (::chdir(work.path.c_str()) != 0 || ::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(10);
    setKeyPath("");
    auto m = New(config::DefaultConfig().Memory);
    if (!m || (*m)->storagePath() != ".solvaren/memory") ::_exit(11);
    if (!std::filesystem::is_directory(work.path + "/.solvaren/memory")) ::_exit(12);
    // A path that names the home folder explicitly gets no relative fallback and must fail with
    // the reason.
    config::MemoryConfig tilde;
    tilde.StoragePath = "~/memory";
    auto t = New(tilde);
    if (t || t.error().message != "cannot determine home directory: $HOME is not defined") ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: set-up, 11: store path, 12: folder, 13: ~/ path";
}

}  // namespace
}  // namespace solvaren::memory
