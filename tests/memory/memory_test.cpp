#include "memory/memory.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "memory/crypto.h"
#include "util/clock.h"
#include "util/json.h"
#include "support/scratch.h"

namespace solvaren::memory {
namespace {

using testing::ScratchHome;
using namespace std::chrono_literals;

ContextEntry entry(std::string content, util::WallTime at = {}) {
  ContextEntry e;
  e.Content = std::move(content);
  e.CreatedAt = at;
  return e;
}

struct MemoryFixture : ::testing::Test {
  ScratchHome home;
  config::MemoryConfig cfg;
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>();
  std::string storage() const { return home.dir.path + "/.solvaren/memory"; }
  void SetUp() override {
    setKeyPath("");
    cfg.StoragePath = "~/.solvaren/memory";
  }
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
  EXPECT_EQ(found[0].Tokens, static_cast<int64_t>(std::string("olá mundo, doze").size() / 4));
  EXPECT_TRUE(found[0].ID.starts_with("exchange-"));
  EXPECT_EQ(found[0].Tags, std::vector<std::string>{"t"});
  EXPECT_EQ(found[0].CreatedAt, clock->now());
}

TEST_F(MemoryFixture, WhenEncryptionFailsTheSaveFailsAndThePreviousFileStays) {
  auto m = open();
  ASSERT_TRUE(m->SaveToExchange(entry("primeira")));
  std::string before = layerFile("exchange.json");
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
  EXPECT_EQ(m->Stats().at("total_entries"), 0);
  // The next save replaces the unreadable file.
  ASSERT_TRUE(m->SaveToExchange(entry("novo")));
  EXPECT_EQ(open()->Stats().at("exchange_entries"), 1);
}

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
  EXPECT_EQ(s.at("warm_tokens"), 2);
  EXPECT_EQ(s.at("cold_entries"), 0);
}

TEST_F(MemoryFixture, HotFoldsItsOlderHalfIntoWarm) {
  auto m = open();
  util::WallTime t0 = clock->now();
  // Five entries of 1,598 tokens (7,990 in all); the next one of 40 goes over 8,000.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(m->Add(entry(std::string(1598 * 4, 'a' + i), t0 + std::chrono::minutes(i))));
  EXPECT_EQ(m->Stats().at("hot_tokens"), 7990);
  ASSERT_TRUE(m->Add(entry(std::string(160, 'z'), t0 + 10min)));
  auto s = m->Stats();
  EXPECT_EQ(s.at("hot_entries"), 4);
  EXPECT_EQ(s.at("hot_tokens"), 3 * 1598 + 40);
  EXPECT_EQ(s.at("warm_entries"), 1);

  auto warm = m->GetContext("", 1000000);
  ASSERT_EQ(warm.size(), 1u);
  EXPECT_EQ(warm[0].Summary, "Resumo de 2 entradas");
  EXPECT_EQ(warm[0].Layer, "warm");
  std::string expected = "[" + util::formatLocal(t0, "%H:%M") + "] " + std::string(300, 'a') + "...\n" + "[" +
                         util::formatLocal(t0 + 1min, "%H:%M") + "] " + std::string(300, 'b') + "...\n";
  EXPECT_EQ(warm[0].Content, expected);
  EXPECT_EQ(warm[0].Tokens, static_cast<int64_t>(expected.size() / 4));
  EXPECT_TRUE(IsEncrypted(layerFile("warm.json")));
}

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
  EXPECT_LE(s.at("warm_tokens"), 100 + 80);
  // Cold entries keep the layer name they had.
  auto all = *m->Search("", 100);
  for (const auto& e : all) EXPECT_NE(e.Layer, "cold");
  EXPECT_TRUE(IsEncrypted(layerFile("cold.json")));
}

TEST_F(MemoryFixture, ClearHotFoldsEverythingIntoOneWarmEntry) {
  auto m = open();
  ASSERT_TRUE(m->Add(entry("um")));
  ASSERT_TRUE(m->Add(entry("dois")));
  m->ClearHot();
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
  auto got = m->GetContext("ignored", 100);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Tokens, 50);
  EXPECT_EQ(got[1].Tokens, 30);
  EXPECT_TRUE(m->GetContext("", 0).empty());
  EXPECT_TRUE(m->GetContext("", -5).empty());
}

TEST_F(MemoryFixture, SearchMatchesContentAndStopsAtTheLimit) {
  auto m = open();
  util::WallTime t0 = clock->now();
  ASSERT_TRUE(m->SaveToExchange(entry("Alpha one", t0)));
  ASSERT_TRUE(m->SaveToExchange(entry("beta", t0 + 1min)));
  ASSERT_TRUE(m->Add(entry("ALPHA two", t0 + 2min)));
  auto two = *m->Search("alpha", 5);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Content, "ALPHA two");  // newest first
  EXPECT_EQ(m->Search("alpha", 0)->size(), 1u);
  EXPECT_EQ(m->Search("", 10)->size(), 3u);
}

TEST_F(MemoryFixture, StatsKeys) {
  auto s = open()->Stats();
  std::vector<std::string> keys;
  for (auto& [k, v] : s) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cold_entries", "cold_tokens", "exchange_entries", "exchange_tokens",
                                            "hot_entries", "hot_tokens", "total_entries", "warm_entries",
                                            "warm_tokens"}));
}

TEST_F(MemoryFixture, FlushWritesEveryLayer) {
  auto m = open();
  ASSERT_TRUE(m->Flush());
  for (const char* f : {"exchange.json", "warm.json", "cold.json"}) {
    EXPECT_TRUE(IsEncrypted(layerFile(f))) << f;
    EXPECT_EQ(*Decrypt(layerFile(f)), "[]") << f;
  }
}

TEST_F(MemoryFixture, AStoragePathThatCannotBeCreatedIsAnError) {
  home.dir.write("file", "x");
  cfg.StoragePath = home.dir.path + "/file/memory";
  auto m = New(cfg);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message.starts_with("creating storage dir: ")) << m.error().message;
}

}  // namespace
}  // namespace solvaren::memory
