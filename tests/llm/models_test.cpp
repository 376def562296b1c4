/*
 * Checks the model table and the cloud client that reads it. The table tests call free functions:
 * lookup, each row's dialect and route, context limits and cost. The client tests build clients
 * and read their accessors back, to see how an endpoint is normalised, how a model name is
 * resolved against the table and what is refused without a key. None of them starts a server. The
 * last test fixes the JSON form of a tool response.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/site.h"
#include "llm/cloud_client.h"

namespace solvaren::llm {
namespace {

// A key matches in any letter case, so "KORDEXIS-R1" finds its row, but an identifier must match
// exactly: "zq-fast" finds the kordexis row and "ZQ-FAST" finds nothing. An empty name gives a
// null pointer too, so callers must check before they read the row.
TEST(ModelTable, LooksUpKeysRegardlessOfCaseAndIdentifiersExactly) {
  struct Case {
    const char* name;
    const char* wantKey;  // nullptr: no row
  } cases[] = {
      {"kordexis", "kordexis"},         {"KORDEXIS-R1", "kordexis-r1"}, {"Kordexis-Code", "kordexis-code"},
      {"zq-fast", "kordexis"},          {"zq-code", "kordexis-code"},   {"ZQ-FAST", nullptr},
      {"claude-sonnet", nullptr},       {"", nullptr},
  };
  for (const Case& c : cases) {
    const ModelDef* m = GetModel(c.name);
    if (!c.wantKey) {
      EXPECT_EQ(m, nullptr) << c.name;
    } else {
      ASSERT_NE(m, nullptr) << c.name;
      EXPECT_EQ(m->Key, c.wantKey) << c.name;
    }
  }
}

TEST(ModelTable, RowsDecideDialectRouteAndTools) {
  auto rows = Models();
  // An assertion, because the lines below index the rows. Their order is fixed here as well, with
  // the default model first.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ID, "zq-fast");
  EXPECT_EQ(rows[0].APIDialect, "openai_chat");
  EXPECT_TRUE(rows[0].IsDefault);
  EXPECT_FALSE(rows[1].SupportsTools);
  EXPECT_EQ(rows[1].ToolFormat, "xml");
  EXPECT_EQ(rows[2].APIDialect, "zq_chat_thinking");
  EXPECT_EQ(rows[2].MaxContext, 262144);
  for (const ModelDef& m : rows) EXPECT_EQ(m.Route, "zq");
}

// A request must fit the model's window with room for its answer: the context limit is the
// window (kordexis 128,000, kordexis-code 262,144) less the output limit asked for, that room at
// most a quarter of the window; a model outside the table keeps the fixed 256,000 and the
// compaction budget of 1,004,000.
TEST(ModelTable, ContextLimitIsTheWindowLessRoomForTheAnswer) {
  // Worked figures: 128,000 less 16,384 is 111,616, and less 8,000 is 120,000. Asking for 100,000
  // would leave too little for the request, so the room stops at a quarter, 32,000, and the limit
  // is 96,000. For a known model the compaction budget equals the limit; a window of 0 marks a
  // model outside the table.
  struct Case {
    const char* model;
    int maxTokens;
    int64_t window, limit, compaction;
  } cases[] = {
      {"kordexis", 16384, 128000, 111616, 111616},
      {"zq-fast", 16384, 128000, 111616, 111616},
      {"kordexis-r1", 8000, 128000, 120000, 120000},
      {"kordexis-code", 16384, 262144, 245760, 245760},
      {"kordexis", 0, 128000, 111616, 111616},        // no output limit set: the default's room
      {"kordexis", 100000, 128000, 96000, 96000},     // room held at a quarter of the window
      {"claude-sonnet", 16384, 0, 256000, 1004000},   // unknown: the fixed figures
      {"", 16384, 0, 256000, 1004000},
  };
  for (const Case& c : cases) {
    ContextLimits l = ContextLimitsFor(c.model, c.maxTokens);
    EXPECT_EQ(l.window, c.window) << c.model << " " << c.maxTokens;
    EXPECT_EQ(l.limit, c.limit) << c.model << " " << c.maxTokens;
    EXPECT_EQ(l.compaction, c.compaction) << c.model << " " << c.maxTokens;
  }
}

// Priced tells an unknown price from a cost of zero. The kordexis-code row exists but has no
// price, and gpt-x has no row; both come back unpriced, so a caller must look at the flag before
// showing Cost.
TEST(ModelTable, EstimateCost) {
  auto priced = EstimateCost("kordexis", 1000000, 1000000);
  EXPECT_TRUE(priced.Priced);
  EXPECT_NEAR(priced.Cost, 1.37, 1e-9);
  auto unpriced = EstimateCost("kordexis-code", 1000000, 1000000);
  EXPECT_FALSE(unpriced.Priced);
  EXPECT_EQ(unpriced.Cost, 0);
  EXPECT_FALSE(EstimateCost("gpt-x", 10, 10).Priced);
}

TEST(CloudClientConstruction, NormalisesEndpoints) {
  const std::string site = config::ProductSite();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", config::DefaultGatewayBase()},
      {"http://gateway.example.com/api", "https://gateway.example.com/api"},
      {"http://gateway.example.com:8080", "https://gateway.example.com"},
      {"https://gateway.example.com:8080/api", "https://gateway.example.com:8080/api"},
      {"http://localhost:8080/api", "http://localhost:8080/api"},
      {"http://127.0.0.1:9000/api", "http://127.0.0.1:9000/api"},
      {"http://[::1]:9000/api", "http://[::1]:9000/api"},
      // A host that merely mentions a loopback name is another machine: the key must not travel
      // over plain http to it.
      {"http://localhost.evil.example/api", "https://localhost.evil.example/api"},
      {"http://evil.example/?x=127.0.0.1", "https://evil.example/?x=127.0.0.1"},
      {"http://127.0.0.1.evil.example/api", "https://127.0.0.1.evil.example/api"},
      // The scheme in any letter case is the same scheme.
      {"HTTP://gateway.example.com/api", "https://gateway.example.com/api"},
      {"Http://gateway.example.com:8080", "https://gateway.example.com"},
      {"hTtP://evil.example/api", "https://evil.example/api"},
      {"HTTPS://gateway.example.com:8080", "HTTPS://gateway.example.com"},
      {"HTTP://localhost:8080/api", "HTTP://localhost:8080/api"},
      {config::FormerGatewayBase(), config::DefaultGatewayBase()},
  };
  for (const Case& c : cases) {
    auto cl = NewCloudClient("k", c.in, "kordexis", 0, 0);
    ASSERT_TRUE(cl) << c.in;
    EXPECT_EQ((*cl)->apiEndpoint(), c.want) << c.in;
  }
}

// The zq base is derived from the API base: a trailing "/api" becomes "/zq", and a base without
// it, such as "/v1", falls back to the default zq base. A model outside the table has no row to
// route it, so it uses the API base unchanged.
TEST(CloudClientConstruction, ResolvesTheModelAndTheZqBase) {
  auto c = NewCloudClient("k", "http://127.0.0.1:1/api", "zq-fast", 0, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Model(), "zq-fast");
  ASSERT_NE((*c)->modelDef(), nullptr);
  EXPECT_EQ((*c)->modelDef()->Key, "kordexis");
  EXPECT_EQ((*c)->zqEndpoint(), "http://127.0.0.1:1/zq");

  auto other = NewCloudClient("k", "https://gw.example.com/v1", "kordexis", 0, 0);
  EXPECT_EQ((*other)->zqEndpoint(), config::DefaultZqBase());

  auto outside = NewCloudClient("k", "https://gw.example.com/api", "claude-x", 0, 0);
  EXPECT_EQ((*outside)->Model(), "claude-x");
  EXPECT_EQ((*outside)->modelDef(), nullptr);
  EXPECT_EQ((*outside)->zqEndpoint(), "https://gw.example.com/api");

  (*c)->SetModel("claude-x");
  // The endpoint follows the current model, so the same client now answers with "/api" where it
  // gave "/zq" before.
  EXPECT_EQ((*c)->Model(), "claude-x");
  EXPECT_EQ((*c)->zqEndpoint(), "http://127.0.0.1:1/api");
  (*c)->SetModel("KORDEXIS-CODE");
  // The key was given in capitals; what the client keeps is the row's identifier, the name that
  // goes into requests.
  EXPECT_EQ((*c)->Model(), "zq-code");
}

// A missing key is reported as an error result when the client is built, before any turn. The two
// factories word it differently: NewClient names the configured model and the setting to fill in.
TEST(CloudClientConstruction, RequiresAKey) {
  auto c = NewCloudClient("", "", "kordexis", 0, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "API key is required. Get one at " + config::ProductSite());

  config::LLMConfig cfg;
  cfg.Model = "kordexis-code";
  auto n = NewClient(cfg);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message,
            "cloud API key is required for model kordexis-code — set cloud.api_key in ~/.solvaren/config.yaml");

  cfg.CloudAPIKey = "K";
  auto ok = NewClient(cfg);
  ASSERT_TRUE(ok);
  // NewClient returns a base-class pointer, so the cast both proves the kind of client and opens
  // its accessors. The result still owns the object. With just a model and key set, the endpoint
  // and the output limit of 16384 come from defaults.
  auto* cloud = dynamic_cast<CloudClient*>(ok->get());
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->Model(), "zq-code");
  EXPECT_EQ(cloud->apiEndpoint(), config::DefaultGatewayBase());
  EXPECT_EQ(cloud->maxTokens(), 16384);
}

// The division rounds down: 10 bytes give 2 and 3 bytes give 0, so a short text that is not empty
// can count as no tokens.
TEST(CloudClientConstruction, CountTokensIsBytesOverFour) {
  auto c = NewCloudClient("k", "", "kordexis", 0, 0);
  EXPECT_EQ(*(*c)->CountTokens("0123456789"), 2);
  EXPECT_EQ(*(*c)->CountTokens("abc"), 0);
}

// The comparison is on the dumped text, so the order of members is fixed too. Token counts are
// written even at zero, while zero cache counts and an empty reasoning text are left out.
TEST(Records, ToolResponseJsonLeavesOutEmptyOptionalMembers) {
  ToolResponse r;
  r.Text = "hi";
  r.ToolCalls.push_back({"c1", "Read", {{"path", "a"}}});
  r.StopReason = "tool_use";
  r.Model = "zq-code";
  EXPECT_EQ(util::dumpJson(toJson(r)),
            R"({"text":"hi","tool_calls":[{"id":"c1","name":"Read","params":{"path":"a"}}],"stop_reason":"tool_use",)"
            R"("tokens_in":0,"tokens_out":0,"model":"zq-code"})");
  r.CacheRead = 3;
  r.Reasoning = "why";
  auto j = toJson(r);
  EXPECT_EQ(j["cache_read"], 3);
  EXPECT_EQ(j["reasoning"], "why");
  EXPECT_FALSE(j.contains("cache_creation"));
}

}  // namespace
}  // namespace solvaren::llm
