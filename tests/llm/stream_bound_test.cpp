// An answer that never ends: the gateway keeps streaming text. The client stops reading at its
// bound and fails with a clear error, in a process whose address space is limited to 1 GiB.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/version.h"
#include "llm/cloud_client.h"
#include "llm/test_client.h"
#include "llm/test_messages.h"
#include "support/address_limit.h"

namespace solvaren::llm {
namespace {

using namespace std::chrono_literals;
using ::solvaren::testing::EndlessServer;
using testing::msg;

// One text delta of the chat-completions stream, repeated without end.
std::string endlessDelta() {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(1000, 'w') + "\"}}]}\n\n";
}

std::shared_ptr<CloudClient> clientFor(const EndlessServer& gw) {
  config::SetVersions("0.3.0", "1.6.3", "Varnholt");
  return testing::testClient("secret-key", gw.origin() + "/api", "kordexis", 16384, 30s,
                             std::make_shared<util::FakeClock>());
}

constexpr const char* kTooLong = "is longer than the 33554432 bytes an answer may have";

// More than this much text handed on means the stream was never cut.
constexpr size_t kNeverCut = size_t{1} << 30;

TEST(StreamBound, AnEndlessAnswerEndsWithAClearErrorUnderAnAddressSpaceOfOneGibibyte) {
  if (!::solvaren::testing::kAddressLimitWorks) GTEST_SKIP() << "the sanitizers need more address space";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EndlessServer gw("text/event-stream", endlessDelta());
  EXPECT_EXIT(
      {
        if (!::solvaren::testing::limitAddressSpace(::solvaren::testing::kOneGibibyte)) std::_Exit(3);
        auto c = clientFor(gw);
        if (!c) std::_Exit(4);
        int misses = 0;

        // The tool turn: the text shown as it came, then the failure.
        auto ch = util::Channel<std::string>::make(100);
        size_t shown = 0;
        std::string turnError = "no error";
        {
          std::jthread drain([&] {
            while (auto piece = ch->recv()) shown += piece->size();
          });
          // Closed however the turn ends, so that the drain ends too.
          struct Closer {
            std::shared_ptr<util::Channel<std::string>> ch;
            ~Closer() { ch->close(); }
          } closer{ch};
          auto turn = c->ChatWithTools(util::Context(), {msg("system", "SYS"), msg("user", "go")},
                                       {{"Read", "Reads", {{"type", "object"}}}}, ch);
          if (!turn) turnError = turn.error().message;
        }
        std::fprintf(stderr, "turn: %s (%zu bytes shown)\n", turnError.c_str(), shown);
        misses += turnError.find(kTooLong) == std::string::npos;
        misses += shown == 0;

        // The plain stream: its events, the last of them the failure.
        auto events = c->ChatStream(util::Context(), {msg("user", "go")});
        if (!events) std::_Exit(5);
        size_t content = 0;
        std::string streamError = "no error";
        while (auto e = (*events)->recv()) {
          content += e->Content.size();
          if (e->Type == "error" && e->Error) streamError = e->Error->message;
          if (content > kNeverCut) break;
        }
        std::fprintf(stderr, "stream: %s (%zu bytes of content)\n", streamError.c_str(), content);
        misses += streamError.find(kTooLong) == std::string::npos;
        std::fflush(stderr);
        std::_Exit(misses == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace solvaren::llm
