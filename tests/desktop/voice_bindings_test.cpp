// The voice page methods of App and the forwarding of a voice service's events to the page, with
// a scripted recognition session in place of a capture backend.
#include <gtest/gtest.h>

#include <algorithm>

#include "chat_fixture.h"
#include "desktop/voice_service.h"
#include "fakes/scripted_voice/scripted_voice.h"
#include "platform/window/call_pool.h"
#include "support/eventually.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::ChatRig;

TEST(VoiceBindings, WithoutAServiceVoiceIsUnavailable) {
  ChatRig rig;
  rig.start();
  // Calls through the table answer in JSON text, so a string keeps its quotes. value_or("error")
  // turns a failed call into a text that matches none of the expected answers.
  platform::CallTable table({rig.app->Binding()});
  EXPECT_EQ(table.call("App.VoiceAvailable", util::Json::array()).value_or("error"), "false");
  EXPECT_EQ(table.call("App.VoiceToggle", util::Json::array()).value_or("error"), "\"voice unavailable\"");
  EXPECT_EQ(table.call("App.VoiceIsActive", util::Json::array()).value_or("error"), "false");
  EXPECT_EQ(table.call("App.VoiceCancel", util::Json::array()).value_or("error"), "null");
  // The page has no service to give: whatever it passes, nothing is attached.
  EXPECT_EQ(table.call("App.SetVoice", util::Json::array({util::Json::object()})).value_or("error"), "null");
  EXPECT_EQ(table.call("App.VoiceAvailable", util::Json::array()).value_or("error"), "false");
  EXPECT_TRUE(rig.log->all().empty()) << "no voice events without a service";
}

// Joins a real voice service to a ChatRig, with scripted sessions in place of recorded ones. The
// factory is set before the service starts, and the service is attached before the program starts.
struct VoiceRig {
  ChatRig rig;
  std::shared_ptr<voice::Service> svc = std::make_shared<voice::Service>(voice::VoiceConfig{}, nullptr);

  explicit VoiceRig(fakes::VoiceScript script) {
    svc->SetSessionFactory(fakes::ScriptedSessionFactory(svc, std::move(script)));
    // EXPECT and not ASSERT: a constructor cannot use the return that ASSERT makes on failure.
    EXPECT_TRUE(svc->Start(util::Context::background()));
    voiceSvc().SetVoice(svc);
    rig.start();
  }
  // The destructor's body runs before the members go, so the service is stopped while the rig and
  // its event log still exist.
  ~VoiceRig() { EXPECT_TRUE(svc->Stop()); }
  VoiceService& voiceSvc() { return rig.app->service<VoiceService>(); }
  // Returns copies of the voice events in the order logged; events of the program's other parts
  // are left out.
  std::vector<std::pair<std::string, util::Json>> voiceEvents() {
    std::vector<std::pair<std::string, util::Json>> out;
    for (auto& e : rig.log->all())
      if (e.first.rfind("voice:", 0) == 0) out.push_back(e);
    return out;
  }
};

TEST(VoiceBindings, ToggleArmsThenFinishesAndThePageHearsEachStep) {
  // The script holds the partial texts, the final text and an error text, in that order.
  VoiceRig v({{"wor", "world"}, "world", ""});
  EXPECT_TRUE(v.voiceSvc().VoiceAvailable());
  EXPECT_EQ(v.voiceSvc().VoiceToggle(), "");
  EXPECT_TRUE(v.voiceSvc().VoiceIsActive());
  // Both partials must have arrived before the second toggle, which would otherwise race with them
  // for its place in the order.
  ASSERT_TRUE(v.rig.log->waitFor("voice:partial", 2));
  EXPECT_EQ(v.voiceSvc().VoiceToggle(), "") << "a second toggle finishes the running session";
  ASSERT_TRUE(v.rig.log->waitFor("voice:final"));
  // Eight events: "listening" twice, "speaking", two partials, "finalizing", the final text, "idle".
  ASSERT_TRUE(testing::eventually([&] { return v.voiceEvents().size() >= 8; }));
  // Polled, because the service may still count as active for a moment after its last event.
  EXPECT_TRUE(testing::eventually([&] { return !v.voiceSvc().VoiceIsActive(); }));

  auto ev = v.voiceEvents();
  // The runner starts before Armed is published, so the two "listening" states may come in
  // either place; the rest follows the session's own order.
  std::vector<std::string> names;
  for (auto& e : ev) names.push_back(e.first + "=" + util::dumpJson(e.second));
  EXPECT_EQ(std::count(names.begin(), names.end(), "voice:state=\"listening\""), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "voice:state=\"speaking\""), 1);
  std::vector<std::string> order;
  // Takes out the three states checked by count above; the five events that remain have a fixed
  // order.
  for (auto& n : names)
    if (n != "voice:state=\"listening\"" && n != "voice:state=\"speaking\"") order.push_back(n);
  EXPECT_EQ(order, (std::vector<std::string>{"voice:partial=\"wor\"", "voice:partial=\"world\"",
                                             "voice:state=\"finalizing\"", "voice:final=\"world\"",
                                             "voice:state=\"idle\""}));
}

TEST(VoiceBindings, CancelEndsTheSessionWithCancelledThenIdle) {
  // With no partials and no final text in the script, the cancel is what ends this session.
  VoiceRig v({{}, "", ""});
  ASSERT_EQ(v.voiceSvc().VoiceToggle(), "");
  v.voiceSvc().VoiceCancel();
  ASSERT_TRUE(v.rig.log->waitFor("voice:cancelled"));
  // This wait relies on the one before it: once "voice:cancelled" is logged the list is not empty,
  // and a state in last place must have come after it. Earlier, the last state could still be
  // "listening".
  ASSERT_TRUE(testing::eventually([&] { return v.voiceEvents().back().first == "voice:state"; }));
  auto ev = v.voiceEvents();
  EXPECT_EQ(ev.back(), (std::pair<std::string, util::Json>{"voice:state", "idle"}));
  EXPECT_EQ(ev[ev.size() - 2], (std::pair<std::string, util::Json>{"voice:cancelled", nullptr}));
  EXPECT_TRUE(testing::eventually([&] { return !v.voiceSvc().VoiceIsActive(); }));
}

TEST(VoiceBindings, AFailingSessionAnswersItsErrorText) {
  VoiceRig v({{}, "", "microphone busy"});
  // The start fails at once, so the toggle returns the script's error text where a success returns
  // an empty string.
  EXPECT_EQ(v.voiceSvc().VoiceToggle(), "microphone busy");
  EXPECT_FALSE(v.voiceSvc().VoiceIsActive());
  ASSERT_TRUE(v.rig.log->waitFor("voice:error"));
  // The page hears the same text as an event, so it learns the reason by both ways.
  EXPECT_EQ(v.rig.log->named("voice:error").front().second, "microphone busy");
}

}  // namespace
}  // namespace solvaren::desktop
