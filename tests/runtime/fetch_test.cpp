/*
 * Checks how runtime packages and their manifest are fetched and verified, mostly against a small
 * HTTP server started inside the test. Such a test registers its handler, starts the site, calls
 * the fetcher, then looks at the returned error and at what is on disk. A download gathers its
 * bytes in a file named after the target plus ".partial"; which of the two files remains
 * afterwards is what tells a finished, a refused and an interrupted download apart. Handlers run
 * on the server's threads and share local variables with the test, so flags that both sides use
 * during a call are atomic.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/fetch.h"
#include "support/loopback_site.h"
#include "support/scratch.h"
#include "util/crypto.h"

using namespace solvaren;
using namespace std::chrono_literals;
using solvaren::testing::LoopbackSite;
using solvaren::testing::ScratchDir;

namespace {

// Records each progress report in order. The callback from fn() holds a pointer to this object, so
// the object must outlive the download.
struct Progress {
  std::vector<std::pair<int64_t, int64_t>> calls;
  runtime::ProgressFn fn() {
    return [this](int64_t held, int64_t total) { calls.emplace_back(held, total); };
  }
};

std::string bytes(size_t n, char c) { return std::string(n, c); }

}  // namespace

TEST(Download, ResumesFromThePartialFileWithARangeRequest) {
  LoopbackSite site;
  std::string rangeSeen;
  site.srv.Get("/a.tar.zst", [&](const httplib::Request& req, httplib::Response& res) {
    // The server answers the range itself: 206 with the last 5,000 bytes of the 15,000.
    rangeSeen = req.get_header_value("Range");
    // The tail uses another letter, so bytes resumed at the wrong offset or fetched twice would
    // show in the final comparison.
    res.set_content(bytes(10000, 'a') + bytes(5000, 'b'), "application/octet-stream");
  });
  site.start();
  ScratchDir dir;
  dir.write("a.tar.zst.partial", bytes(10000, 'a'));
  Progress p;
  auto st = runtime::Download(util::Context::background(), site.base() + "/a.tar.zst", dir / "a.tar.zst", p.fn());
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(rangeSeen, "bytes=10000-");
  ASSERT_FALSE(p.calls.empty());
  // The total is the size of the whole file, 10,000 held + 5,000 still to come, and not the 5,000
  // bytes of this answer.
  for (auto& [held, total] : p.calls) EXPECT_EQ(total, 15000);
  EXPECT_EQ(p.calls.back().first, 15000);
  EXPECT_EQ(dir.read("a.tar.zst"), bytes(10000, 'a') + bytes(5000, 'b'));
  // Success leaves just the target; the partial file is gone.
  EXPECT_FALSE(dir.exists("a.tar.zst.partial"));
}

// A 200 answer means the range was ignored, so the download begins again from byte 0. A 416 is an
// error that also removes the partial file, so a later try would not ask for the same range again.
TEST(Download, AnAnswerThatIgnoresTheRangeStartsAgainOrFails) {
  struct Case {
    int status;
    std::string error;  // "" = success with the whole body
  };
  for (const Case& c : {Case{200, ""}, Case{416, "server returned 416"}}) {
    SCOPED_TRACE(c.status);
    LoopbackSite site;
    site.srv.Get("/a", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // For 416 the handler leaves the body empty.
      if (c.status != 200) return;
      // Streamed, so the server sends the whole body instead of the range asked for.
      res.set_chunked_content_provider("application/octet-stream", [](size_t off, httplib::DataSink& sink) {
        // The provider is called repeatedly with the offset reached so far: at 0 it writes the 10
        // bytes, at 10 it ends the body.
        if (off == 0) sink.write("whole body", 10);
        else sink.done();
        return true;
      });
    });
    site.start();
    ScratchDir dir;
    dir.write("a.partial", bytes(100, 'x'));
    auto st = runtime::Download(util::Context::background(), site.base() + "/a", dir / "a", nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message;
      // Equal only if the 100 old bytes were dropped; appending would give 110 bytes starting with
      // x.
      EXPECT_EQ(dir.read("a"), "whole body");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.error);
      EXPECT_FALSE(dir.exists("a.partial"));
      EXPECT_FALSE(dir.exists("a"));
    }
  }
}

// The content type is compared as exact text, case included: charset=utf-8 is refused, while
// charset=UTF-8 passes and the page is saved like any other body.
TEST(Download, AnHtmlPageIsRefusedOnlyForTheExactTypes) {
  struct Case {
    std::string type;
    bool refused;
  };
  for (const Case& c : {Case{"text/html", true}, Case{"text/html; charset=utf-8", true},
                        Case{"text/html; charset=UTF-8", false}}) {
    SCOPED_TRACE(c.type);
    LoopbackSite site;
    site.srv.Get("/a", [&](const httplib::Request&, httplib::Response& res) { res.set_content("<html>", c.type); });
    site.start();
    ScratchDir dir;
    auto st = runtime::Download(util::Context::background(), site.base() + "/a", dir / "a", nullptr);
    if (c.refused) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message,
                "server returned HTML instead of binary — runtime package not yet available for this platform");
      EXPECT_FALSE(dir.exists("a"));
    } else {
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(dir.read("a"), "<html>");
    }
  }
}

TEST(Download, WithoutAContentLengthTheTotalIsNegative) {
  LoopbackSite site;
  site.srv.Get("/a", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t off, httplib::DataSink& sink) {
      // Writes at offsets 0, 4096 and 8192, then ends at 12,288. A chunked answer carries no
      // Content-Length, so its end is known only from the closing chunk.
      if (off < 3 * 4096) {
        std::string piece(4096, 'z');
        sink.write(piece.data(), piece.size());
      } else {
        sink.done();
      }
      return true;
    });
  });
  site.start();
  ScratchDir dir;
  Progress p;
  auto st = runtime::Download(util::Context::background(), site.base() + "/a", dir / "a", p.fn());
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_FALSE(p.calls.empty());
  // A callback must be ready for a negative total, which stands for an unknown size, and not
  // divide by it for a percentage.
  for (auto& [held, total] : p.calls) EXPECT_LT(total, 0);
  EXPECT_EQ(p.calls.back().first, 3 * 4096);
}

// The answer promises 100,000 bytes, sends 1,000 and goes quiet. The idle limit ends the wait, and
// the bytes received stay in the partial file, where a later download can resume.
TEST(Download, AStalledBodyFailsAsAReadFailureAndKeepsThePartialFile) {
  LoopbackSite site;
  std::atomic<bool> release{false};
  site.srv.Get("/a", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "application/octet-stream", [&](size_t off, size_t, httplib::DataSink& sink) {
      if (off == 0) {
        std::string piece(1000, 'p');
        sink.write(piece.data(), piece.size());
        return true;
      }
      while (!release) std::this_thread::sleep_for(10ms);
      // Reached once the test sets release; returning false gives up the rest of the body.
      return false;
    });
  });
  site.start();
  ScratchDir dir;
  runtime::FetchOptions opts;
  opts.idleLimit = 300ms;
  auto st = runtime::Download(util::Context::background(), site.base() + "/a", dir / "a", nullptr, opts);
  // Set before the first ASSERT, which would leave the test on failure with the handler still
  // looping and the server unable to finish.
  release = true;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("read failed: ")) << st.error().message;
  EXPECT_EQ(dir.read("a.partial"), bytes(1000, 'p'));
  EXPECT_FALSE(dir.exists("a"));
}

TEST(Download, OnlyHttpAddressesAreFetched) {
  ScratchDir dir;
  dir.write("secret", "s");
  for (std::string url : {"file://" + (dir / "secret"), std::string("ftp://127.0.0.1/a"), std::string("not a url")}) {
    SCOPED_TRACE(url);
    auto st = runtime::Download(util::Context::background(), url, dir / "a", nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("download request failed: ")) << st.error().message;
    EXPECT_FALSE(dir.exists("a"));
    EXPECT_FALSE(dir.exists("a.partial"));
  }
}

// The site address ends in a slash here and has none in the error cases below; both reach the same
// path. Keys the manifest type does not know, such as note and extra, are skipped without an
// error.
TEST(FetchManifest, ReadsTheManifestFromTheSite) {
  LoopbackSite site;
  std::string agent;
  site.srv.Get("/runtimes/manifest.json", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    res.set_content(R"({"runtime":"libreoffice","version":"7.6.4","builds":{
      "linux-amd64":{"url":"https://x/a.tar.zst","sha256":"ab","size":12},
      "other-os":{"url":"u","sha256":"","size":1,"extra":true}},"note":"ignored"})",
                    "application/json");
  });
  site.start();
  auto m = runtime::FetchManifest(util::Context::background(), site.base() + "/");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(agent, "Solvaren-Desktop/1.0");
  EXPECT_EQ(m->version, "7.6.4");
  // Checked first because operator[] on a missing key would insert an empty build instead of
  // failing.
  ASSERT_TRUE(m->builds.count("linux-amd64"));
  EXPECT_EQ(m->builds["linux-amd64"].url, "https://x/a.tar.zst");
  EXPECT_EQ(m->builds["linux-amd64"].sha256, "ab");
  EXPECT_EQ(m->builds["linux-amd64"].size, 12);
}

// The status is judged before the body, so the empty body of the 404 is never reported as a parse
// failure. Valid JSON with a wrong type, here a number as url, counts as a parse failure too.
TEST(FetchManifest, BadAnswersGiveTheirErrors) {
  struct Case {
    int status;
    std::string body;
    std::string prefix;
  };
  for (const Case& c : {Case{404, "", "manifest server returned 404"},
                        Case{200, "{not json", "failed to parse manifest: "},
                        Case{200, R"({"builds":{"linux-amd64":{"url":5}}})", "failed to parse manifest: "}}) {
    SCOPED_TRACE(c.body);
    LoopbackSite site;
    site.srv.Get("/runtimes/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    site.start();
    auto m = runtime::FetchManifest(util::Context::background(), site.base());
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message.starts_with(c.prefix)) << m.error().message;
  }
  // Nothing is expected to listen on this port, so the connection itself fails and the error has
  // its own prefix, apart from those for a bad status or body.
  auto m = runtime::FetchManifest(util::Context::background(), "http://127.0.0.1:1");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message.starts_with("failed to fetch manifest: ")) << m.error().message;
}

// The digest is compared as text: the same value in upper case is a mismatch, so manifests must
// carry lower-case hex. The message quotes the expected text as it was given.
TEST(VerifySHA256, ComparesTheLowerCaseDigestExactly) {
  ScratchDir dir;
  dir.write("f", "hello");
  const std::string digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  EXPECT_TRUE(runtime::VerifySHA256(dir / "f", digest));
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto st = runtime::VerifySHA256(dir / "f", upper);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "SHA256 mismatch: expected " + upper + ", got " + digest);
  // A file that cannot be read fails the check as well.
  EXPECT_FALSE(runtime::VerifySHA256(dir / "missing", digest));
}

// Here not even the headers arrive, so the idle limit must also cover the wait for the first byte.
// The limit appears in the message, and release is set before the assertions so that the handler
// can end.
TEST(FetchManifest, ASiteThatNeverAnswersFailsAfterTheIdleLimit) {
  LoopbackSite site;
  std::atomic<bool> release{false};
  site.srv.Get("/runtimes/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(10ms);
    res.set_content("{}", "application/json");
  });
  site.start();
  runtime::FetchOptions opts;
  opts.idleLimit = 300ms;
  auto m = runtime::FetchManifest(util::Context::background(), site.base(), opts);
  release = true;
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "failed to fetch manifest: no response for 300ms");
}
