// The test host: the same bound objects and page events as the desktop window, served over HTTP
// on 127.0.0.1 (an ephemeral port) so that a browser driven by tests can load the page.
//   GET  /, /<file>           the page files (index.html gets the bridge's page runtime)
//   POST /__call/<Method>     JSON array of arguments → {"ok":true,"result":…} | {"ok":false,"error":…}
//                             ("<Object>.<Method>" for objects other than the first; with the
//                             header X-Bridge-Call-Id the answer is 202 and the result comes on
//                             the event stream as event "__reply" {id, ok, result|error})
//   GET  /__events?token=     the page events as server-sent events "batch" whose data is
//                             [[name, payload], ...] in emission order and whose id is the number
//                             of the last event in it (Last-Event-ID resumes after it); every
//                             event goes in a batch, a lone one as a batch of one, and events
//                             within 4 ms of the previous message wait to go with the next
//   POST /__ready             the page's document has loaded (the page-ready callback runs)
//   POST /__shutdown          runs the shut-down callback; run() then returns (a body, if any,
//                             is ignored)
// Every /__ request needs the per-run token (header X-Bridge-Token, or ?token= for the event
// stream); every request needs Host 127.0.0.1:<port> and, when sent, the matching Origin.
// Anything else is refused with 403 before it reaches a method. A request's head must arrive
// within the head limit (5 s), so slow clients cannot hold the server's threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/window/window_host.h"

namespace solvaren::platform {

class LoopbackHost : public WindowHost {
 public:
  // onListening(url, token) runs once the server accepts connections ("http://127.0.0.1:<port>/").
  explicit LoopbackHost(std::function<void(const std::string& url, const std::string& token)> onListening = nullptr);
  ~LoopbackHost() override;

  util::Status run(const WindowOptions& opts) override;
  bool drain(util::Duration d) override;
  // The bridge ends by its own stop, never by a signal: 0.
  int endSignal() const override { return 0; }

  // Ends run() as POST /__shutdown does; callable from any thread.
  void requestShutdown();
  // The time a request's head may take (tests); set before run().
  void setHeadReadLimit(util::Duration d);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl;
};

}  // namespace solvaren::platform
