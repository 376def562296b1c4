/*
 * These tests run the HTTP client against real servers on loopback and compare bodies, headers,
 * error texts and timing with what each server was told to do. Each server helper registers its
 * routes, binds a free port, listens on a thread of its own and hands control back once it accepts
 * connections. A test then builds a request from the helper's URL and either takes the whole
 * answer with httpDo or reads it piece by piece after httpOpen. Handlers run on server threads, so
 * what they share with a test sits behind a mutex, and teardown must let waiting handlers go and
 * stop the server before its thread can be joined. The address rules, parseUrl, isLocalhost and
 * secureEndpoint, are checked on plain strings without a server.
 */
#include <gtest/gtest.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/raw_http_server.h"
#include "util/http.h"

using namespace solvaren::util;
using namespace std::chrono_literals;

namespace {
// A loopback server for the client tests.
struct Server {
  httplib::Server srv;
  int port = 0;
  std::atomic<bool> sawBody{false};
  // /stream holds its first event out alone until the test lets the rest go.
  std::mutex gateMu;
  // Both /stream and /late wait here, so one release() lets go of every handler that is waiting.
  std::condition_variable gateCv;
  // Guarded by gateMu. It goes from false to true once and stays there, so a request that comes
  // after release() does not wait at all.
  bool released = false;
  // Declared last so that it is destroyed, and thereby joined, first: the listening thread has
  // ended before the gate and the server it uses go away.
  std::jthread thread;

  // May be called more than once: a test calls it to let the answers go on, and the destructor
  // calls it again.
  void release() {
    {
      // The flag changes under the lock, or a handler that has just found it false but is not yet
      // asleep could miss the notification and wait out its full minute.
      std::lock_guard lk(gateMu);
      released = true;
    }
    gateCv.notify_all();
  }

  // Routes are registered before the server listens, and the constructor returns only once it
  // runs, so a test can connect at once without retrying.
  Server() {
    // Joins the X-Test header and the body with a colon, so a single comparison, such as
    // "yes:ping", shows that both arrived.
    srv.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      sawBody = req.body == "ping";
      res.set_content(req.get_header_value("X-Test") + ":" + req.body, "text/plain");
    });
    srv.Post("/headers", [](const httplib::Request& req, httplib::Response& res) {
      std::string names;
      // One "name=value" line per header; the closing newline lets a test match a whole value and
      // not just the start of a longer one.
      for (const auto& [k, v] : req.headers) names += k + "=" + v + "\n";
      res.set_content(names, "text/plain");
    });
    // The wait is bounded only so that a client that holds the first event back fails (the rest
    // then reads "data: held") instead of hanging.
    srv.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      // A chunked answer declares no length. The provider runs after the handler has returned,
      // when the headers can already go out, so the client can open this answer while the gate is
      // still shut.
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        std::string first = "data: 0\n\n";
        if (!sink.write(first.data(), first.size())) return false;
        bool go;
        {
          std::unique_lock lk(gateMu);
          // With a predicate, wait_for returns the flag's value at the end: true after a release,
          // even an earlier one, and false only when the minute has run out. A spurious wakeup
          // just waits on.
          go = gateCv.wait_for(lk, 60s, [this] { return released; });
        }
        std::string rest = go ? "data: 1\n\ndata: 2\n\n" : "data: held\n\n";
        if (!sink.write(rest.data(), rest.size())) return false;
        // Marks the regular end of the chunked body. Returning false, as the failed writes above
        // do, breaks the answer off instead.
        sink.done();
        return true;
      });
    });
    // Answers only once the test lets it go (or the server ends).
    srv.Get("/late", [this](const httplib::Request&, httplib::Response& res) {
      // The wait comes before anything is set on the response, so not even the status line leaves
      // until the release. In /stream, by contrast, only the rest of the body is held back.
      std::unique_lock lk(gateMu);
      gateCv.wait_for(lk, 60s, [this] { return released; });
      res.set_content("late", "text/plain");
    });
    srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::string s = "first";
        sink.write(s.data(), s.size());
        // After its first piece the body stays silent for 100 steps of 50 ms, about 5 s, which
        // gives the tests a long gap in which to cancel or to run into an idle limit.
        for (int i = 0; i < 100; ++i) {
          std::this_thread::sleep_for(50ms);
          // Looking for a departed client at every step ends the handler soon after the connection
          // closes, so stopping the server need not sit through the rest of the 5 s.
          if (!sink.is_writable()) return false;
        }
        sink.done();
        return true;
      });
    });
    srv.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      // Promises more than it sends, then the connection ends.
      res.set_content_provider(1000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        // Seven of the 1000 declared bytes go out, and the false below ends the answer there, so
        // the client can tell from the length that the body is incomplete.
        sink.write("partial", 7);
        return false;
      });
    });
    // Sends small writes at once instead of holding them back to be joined with later ones, which
    // would blur the tests that depend on when a piece arrives.
    srv.set_tcp_nodelay(true);
    // The system picks a free port, so servers in tests running side by side do not collide. The
    // port is known before the thread starts, and url() depends on it.
    port = srv.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop() is called, hence the separate thread.
    thread = std::jthread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    // The gate opens before the stop: a handler still waiting there, as /late does after its
    // client has timed out, would otherwise hold up the join for as much as a minute.
    release();
    srv.stop();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};
}  // namespace

namespace {
// Sets every proxy variable a client could consult to a port where nothing listens.
struct DeadProxies {
  // Clients differ in whether they read the lower-case or the upper-case name, so both spellings
  // are set.
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY"};
  DeadProxies() {
    // The last argument overwrites a value that is already there, so a working proxy in the
    // surrounding environment cannot hide a client that consults these variables.
    for (const char* n : kNames) setenv(n, "http://127.0.0.1:1", 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
  }
  // The environment belongs to the whole process, so the dead addresses are removed before another
  // test runs.
  ~DeadProxies() {
    for (const char* n : kNames) unsetenv(n);
  }
};
}  // namespace

TEST(Http, PostWithHeadersIgnoringProxyVariables) {
  Server s;
  // Must live until the request is over. A client that followed the variables would try port 1,
  // where nothing listens, and fail instead of reaching the echo.
  DeadProxies proxies;
  HttpRequest req;
  req.method = "POST";
  req.url = s.url("/echo");
  req.headers = {{"X-Test", "yes"}, {"Content-Type", "text/plain"}};
  req.body = "ping";
  auto r = httpDo(Context::background(), req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "yes:ping");
  // The lookup uses lower case although the server sent "Content-Type": header names compare
  // without regard to case.
  EXPECT_EQ(headerValue(r->headers, "content-type"), "text/plain");
}

TEST(Http, AnEmptyHeaderValueSendsNoHeaderOfThatName) {
  Server s;
  HttpRequest req;
  req.method = "POST";
  req.url = s.url("/headers");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "{}";
  auto plain = httpDo(Context::background(), req);
  ASSERT_TRUE(plain) << plain.error().message;
  // Shows first that the client adds an Accept header by itself. Without this, its absence below
  // could not be credited to the empty value.
  EXPECT_NE(plain->body.find("Accept=*/*\n"), std::string::npos) << plain->body;

  // An entry with an empty value takes the client's default header away; it does not send a header
  // with nothing in it.
  req.headers.emplace_back("Accept", "");
  auto bare = httpDo(Context::background(), req);
  ASSERT_TRUE(bare) << bare.error().message;
  // Searches for the bare word, without "=", so a header such as Accept-Encoding would fail this
  // too.
  EXPECT_EQ(bare->body.find("Accept"), std::string::npos) << bare->body;
  EXPECT_NE(bare->body.find("Content-Type=application/json\n"), std::string::npos) << bare->body;
}

TEST(Http, SecureEndpointSendsKeysInClearOnlyToThisMachine) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://gateway.example/api", "https://gateway.example/api"},
      {"HTTP://gateway.example/api/", "https://gateway.example/api/"},
      {"http://localhost.evil.com/api", "https://localhost.evil.com/api"},
      {"http://127.0.0.1.evil.com:80/api", "https://127.0.0.1.evil.com:80/api"},
      {"http://10.0.0.1:8080/api", "https://10.0.0.1:8080/api"},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api"},
      {"http://127.1.2.3/api", "http://127.1.2.3/api"},
      {"http://LOCALHOST:9/api/", "http://LOCALHOST:9/api/"},
      {"http://[::1]:9/api", "http://[::1]:9/api"},
      {"https://gateway.example/api", "https://gateway.example/api"},
      {"gateway.example/api", "gateway.example/api"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(secureEndpoint(in), want) << in;
  // 256 does not fit in one part of an IPv4 address, and the address on the next line has three
  // parts instead of four; neither may pass on the strength of its leading 127.
  EXPECT_FALSE(isLocalhost("http://127.0.0.256/"));
  EXPECT_FALSE(isLocalhost("http://127.0.0/"));
  EXPECT_TRUE(isLocalhost("https://localhost/"));
}

TEST(Http, StreamsChunksAsTheyArrive) {
  Server s;
  HttpRequest req;
  req.url = s.url("/stream");
  // httpOpen returns once the headers are in. httpDo would wait for the whole body, which the
  // server holds back until release() is called further down.
  auto resp = httpOpen(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message;
  // The server sends the rest only after this read has returned the first event.
  auto first = (*resp)->read(Context::background());
  // Two layers are checked: the outer one is false on an error, the inner one is empty at the end
  // of the body.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "data: 0\n\n") << "the first event should not wait for the rest";
  s.release();
  // readAll continues where the last read stopped, so the first event is not in it again.
  std::string rest = *(*resp)->readAll(Context::background());
  EXPECT_EQ(rest, "data: 1\n\ndata: 2\n\n");
}

// The server's stream runs for 5 s; a cancellation in the middle of a waiting read ends it at
// once. The bound is generous for a busy machine: what matters is that the read does not wait for
// the stream.
TEST(Http, CancellationEndsAReadWaitingMidStream) {
  Server s;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  HttpRequest req;
  req.url = s.url("/slow");
  auto resp = httpOpen(ctx, req);
  ASSERT_TRUE(resp);
  // Taking the only piece the server sends for the next 5 s makes sure that the read below really
  // waits.
  ASSERT_EQ(**(*resp)->read(ctx), "first");
  // Cancels from another thread 30 ms later, while the read below is waiting. Declared after the
  // context, the thread is joined before the context goes away.
  std::jthread t([&] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto t0 = SteadyClock::now();
  auto next = (*resp)->read(ctx);
  auto waited = SteadyClock::now() - t0;
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().message.find("context canceled"), std::string::npos);
  // Nearly 5 s of the stream are left when the read begins, so anything under 3 s can only come
  // from the cancellation.
  EXPECT_LT(waited, 3s);
}

TEST(Http, IdleLimitAndTransportFailuresAreWorded) {
  Server s;
  HttpRequest req;
  req.url = s.url("/slow");
  auto resp = httpOpen(Context::background(), req);
  ASSERT_TRUE(resp);
  ASSERT_TRUE((*resp)->read(Context::background()));
  // The limit of 30 ms applies to this one read. The server is silent for far longer, so the read
  // ends with a timeout although the connection is healthy.
  auto idle = (*resp)->read(Context::background(), 30ms);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().is(ErrorCode::Timeout));
  (*resp)->close();

  req.url = s.url("/short");
  // The 7 bytes that did arrive are not passed off as an answer: a body shorter than its declared
  // length makes the whole call fail.
  auto r = httpDo(Context::background(), req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("unexpected EOF"), std::string::npos) << r.error().message;

  req.url = "http://127.0.0.1:1/";
  auto refused = httpDo(Context::background(), req);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("connection refused"), std::string::npos) << refused.error().message;
  // A transport error begins with the method, written "Get", and the quoted URL, so a log line
  // tells which request failed.
  EXPECT_TRUE(refused.error().message.starts_with("Get \"http://127.0.0.1:1/\": "));
}

// A bound on the headers ends a request whose answer does not begin in time, and only that: a
// body that comes later than the bound is read whole.
TEST(Http, TheHeadersBoundEndsAnAnswerThatDoesNotBeginAndNotItsBody) {
  Server s;
  HttpRequest req;
  req.url = s.url("/late");
  req.headersTimeout = 200ms;
  auto t0 = SteadyClock::now();
  auto late = httpOpen(Context::background(), req);
  ASSERT_FALSE(late);
  // The server would hold this answer for up to 60 s, so ending within 5 s shows that the client's
  // bound of 200 ms did it, with room for a slow machine.
  EXPECT_LT(SteadyClock::now() - t0, 5s);
  EXPECT_TRUE(late.error().is(ErrorCode::Timeout));
  EXPECT_EQ(late.error().message, "Get \"" + req.url + "\": no answer within 200ms");

  // The answer that begins at once must begin within the bound on a loaded machine too (a
  // sanitizer build sharing two cores took more than 200ms to answer), and its body then comes
  // later than the bound.
  req.url = s.url("/stream");
  // The headers get a full second here. The pause of 1300 ms below then puts the rest of the body
  // past the bound, counted from the start of the request.
  req.headersTimeout = 1s;
  auto resp = httpOpen(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message;
  ASSERT_EQ(**(*resp)->read(Context::background()), "data: 0\n\n");
  std::this_thread::sleep_for(1300ms);
  // Opens the gate for the /late handler from the first half as well, which may still be waiting
  // there.
  s.release();
  auto rest = (*resp)->readAll(Context::background());
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(*rest, "data: 1\n\ndata: 2\n\n");
}

// Headers beyond what the client takes, in one line or in all, are said as such: not as the
// machine out of memory, nor as a connection cut that asking again could mend.
TEST(Http, AnswerHeadersTooLargeAreSaidSo) {
  struct Case {
    const char* what;
    std::string headers;
  };
  std::string many;
  // Each line has 93 bytes plus the digits of its number, so 94 to 97, and all 4000 come to about
  // 387 KB. No single line is long, so only a bound on the total can refuse this case.
  for (int i = 0; i < 4000; ++i) many += "X-Header-" + std::to_string(i) + ": " + std::string(80, 'v') + "\r\n";
  const Case cases[] = {
      {"one line of 200 KB", "X-Big: " + std::string(200'000, 'a') + "\r\n"},
      {"4000 lines of 100 bytes", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = "HTTP/1.1 200 OK\r\n" + c.headers + "Content-Length: 2\r\n\r\nok";
    // Answers over a bare socket, so the client gets exactly the header bytes built above, with no
    // server library shaping or limiting them.
    solvaren::testing::LoopbackListener server([&](int fd) {
      std::string in;
      char buf[4096];
      // Reads up to the blank line that ends the request's headers. Everything read so far is kept
      // and searched again, so an end marker split across two reads is still found.
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero means the client has closed, a negative value that the read failed; in both cases
        // there is no one left to answer.
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      solvaren::testing::sendAll(fd, answer);
    });
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto r = httpDo(Context::background(), req);
    ASSERT_FALSE(r);
    // The comparison stops at the opening bracket, so the detail given inside it may differ
    // between the two cases.
    EXPECT_TRUE(r.error().message.starts_with("Get \"" + req.url + "\": the answer's headers are too large ("))
        << r.error().message;
    EXPECT_FALSE(r.error().is(ErrorCode::UnexpectedEof));
  }
}

TEST(Http, IsLocalhostComparesTheHostExactly) {
  EXPECT_TRUE(isLocalhost("http://localhost/api"));
  // Letter case in the host makes no difference, and neither does a port.
  EXPECT_TRUE(isLocalhost("http://LOCALHOST:1/"));
  EXPECT_TRUE(isLocalhost("http://127.0.0.1:8080"));
  EXPECT_TRUE(isLocalhost("http://127.1.2.3"));
  EXPECT_TRUE(isLocalhost("http://[::1]:80/x"));
  EXPECT_FALSE(isLocalhost("http://mylocalhost/"));
  // What stands before the "@" is user information and what follows the host is path: the host
  // here is evil.example, though "localhost" occurs in the URL.
  EXPECT_FALSE(isLocalhost("http://user@evil.example/localhost"));
  EXPECT_FALSE(isLocalhost("http://127.0.0.1.nip.example/"));
  EXPECT_FALSE(isLocalhost("http://128.0.0.1/"));
  // Without a scheme the text is no URL, so it has no host to compare and the answer is no.
  EXPECT_FALSE(isLocalhost("localhost"));
}

// The rule every request carrying a key follows, built on isLocalhost.
TEST(Http, KeyedAddressesOfOtherMachinesGoOverHttps) {
  struct Row {
    const char* in;
    const char* out;
  };
  for (const Row& r : std::vector<Row>{
           {"http://gw.example.com/api", "https://gw.example.com/api"},
           {"HTTP://gw.example.com:8080/api/", "https://gw.example.com:8080/api/"},
           {"http://127.0.0.1:4000/api", "http://127.0.0.1:4000/api"},
           {"http://127.1.2.3/api", "http://127.1.2.3/api"},
           {"http://localhost:9/x", "http://localhost:9/x"},
           {"http://[::1]:9/x", "http://[::1]:9/x"},
           {"http://127.0.0.1.evil.example/x", "https://127.0.0.1.evil.example/x"},
           {"http://localhost@evil.example/x", "https://localhost@evil.example/x"},
           {"https://gw.example.com", "https://gw.example.com"},
           {"gw.example.com", "gw.example.com"},
       }) {
    EXPECT_EQ(secureEndpoint(r.in), r.out) << r.in;
  }
}

TEST(Http, ParseUrl) {
  // Holds every awkward part at once: the user name is left out of the host, the brackets around
  // the IPv6 address are removed, the port stays text, and the query remains part of the path.
  auto u = parseUrl("https://user@[::1]:8443/a?b=c");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a?b=c");
  EXPECT_EQ(parseUrl("http://localhost.evil.com/x")->host, "localhost.evil.com");
  EXPECT_FALSE(parseUrl("not a url"));
}

namespace {

// A self-signed certificate for 127.0.0.1 and localhost, for a TLS server on loopback; the
// client trusts it through HttpRequest::caFile.
struct TestCertificate {
  std::string dir, cert, key;
  TestCertificate() {
    // mkdtemp writes the directory's real name over the X characters, so this must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/solvaren-tls-XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The field counts from zero, so 2 means an X.509 version 3 certificate, the version that
    // allows the extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from a minute ago, so a small difference between clocks does not make it "not yet
    // valid", and for one hour from now, ample for a test.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    // Points into the certificate, which keeps ownership: adding an entry changes the certificate
    // directly, and the name must not be freed here.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject being equal is what makes the certificate self-signed. The name is
    // copied, so its entry has to be added before this call.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // Clients match the host against the alternative names, so the address and "localhost" are
    // both listed, the address as an IP entry. CA:TRUE lets the same certificate serve as the
    // trusted root when it is given as caFile.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // The certificate takes a copy, so the extension is still ours to free. The -1 appends it at
      // the end.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // The signature covers everything set so far, so it must come last: a field changed afterwards
    // would make it invalid.
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    fclose(f);
    f = fopen(key.c_str(), "w");
    // No cipher and no passphrase are given, so the key is stored unencrypted and the server can
    // load it without asking.
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~TestCertificate() { std::filesystem::remove_all(dir); }
};

// Two loopback servers, reached as "127.0.0.1" (plain and TLS) and as "localhost" (another
// host name for the client), that record which paths were asked for and with which key.
struct RedirectServers {
  // Must stay above the TLS server: members are built in the order of their declaration, and that
  // server reads the certificate and key files in its constructor.
  TestCertificate tls;
  httplib::Server plain;
  httplib::Server other;
  httplib::SSLServer secure{tls.cert.c_str(), tls.key.c_str()};
  // Stay 0 until the servers are bound at the end of the constructor; the redirect targets read
  // them only when a request comes in.
  int plainPort = 0, otherPort = 0, securePort = 0;
  std::vector<std::jthread> threads;
  std::mutex mu;
  std::vector<std::string> hits;  // "<server> <path> key=<X-API-Key>"

  void record(const char* server, const httplib::Request& req) {
    // The three servers answer on threads of their own and share this one list.
    std::lock_guard lk(mu);
    hits.push_back(std::string(server) + " " + req.path + " key=" + req.get_header_value("X-API-Key"));
  }
  // Returns a copy made under the lock, so a test can walk through it while handlers go on
  // recording.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return hits;
  }

  RedirectServers() {
    // The target is a function and not a string because the routes are registered while the ports
    // are still 0. Called for each request, it puts the real port into the Location header.
    auto redirect = [this](httplib::Server& srv, const char* name, const std::string& path, int code,
                           std::function<std::string()> to) {
      auto h = [this, name, code, to](const httplib::Request& req, httplib::Response& res) {
        record(name, req);
        res.status = code;
        res.set_header("Location", to());
        // Gives the redirect a body of its own, by which a test recognises an answer that was
        // returned and not followed.
        res.set_content("moved", "text/plain");
      };
      srv.Get(path, h);
      srv.Post(path, h);
    };
    auto sink = [this](httplib::Server& srv, const char* name) {
      auto h = [this, name](const httplib::Request& req, httplib::Response& res) {
        record(name, req);
        // Method, body and key joined by colons: "GET::k5" is a GET without a body that carried
        // the key k5, and "POST:payload:" a POST that carried none.
        res.set_content(req.method + ":" + req.body + ":" + req.get_header_value("X-API-Key"), "text/plain");
      };
      srv.Get("/sink", h);
      srv.Post("/sink", h);
    };
    redirect(plain, "plain", "/to-other", 302, [this] { return "http://localhost:" + std::to_string(otherPort) + "/sink"; });
    redirect(plain, "plain", "/to-same", 302, [] { return std::string("/sink"); });
    redirect(plain, "plain", "/to-https", 302, [this] { return "https://127.0.0.1:" + std::to_string(securePort) + "/sink"; });
    redirect(plain, "plain", "/loop", 302, [] { return std::string("/loop"); });
    redirect(plain, "plain", "/see-other", 303, [] { return std::string("/sink"); });
    redirect(plain, "plain", "/temporary", 307, [] { return std::string("/sink"); });
    redirect(plain, "plain", "/found", 302, [] { return std::string("/sink"); });
    redirect(plain, "plain", "/to-file", 302, [] { return std::string("file:///etc/passwd"); });
    redirect(secure, "secure", "/to-same", 302, [] { return std::string("/sink"); });
    redirect(secure, "secure", "/to-localhost", 302, [this] { return "https://localhost:" + std::to_string(securePort) + "/sink"; });
    redirect(secure, "secure", "/to-plain", 302, [this] { return "http://127.0.0.1:" + std::to_string(plainPort) + "/sink"; });
    sink(plain, "plain");
    sink(other, "other");
    sink(secure, "secure");
    // The cast gives the three pointers one common type, without which the braced list could not
    // be looped over.
    for (httplib::Server* s : {&plain, &other, static_cast<httplib::Server*>(&secure)}) s->set_tcp_nodelay(true);
    // All three ports are set before the first server thread starts, so no handler can build a
    // target with port 0 or read a port while it is being written.
    plainPort = plain.bind_to_any_port("127.0.0.1");
    otherPort = other.bind_to_any_port("127.0.0.1");
    securePort = secure.bind_to_any_port("127.0.0.1");
    for (httplib::Server* s : {&plain, &other, static_cast<httplib::Server*>(&secure)}) {
      threads.emplace_back([s] { s->listen_after_bind(); });
      while (!s->is_running()) std::this_thread::sleep_for(1ms);
    }
  }
  ~RedirectServers() {
    plain.stop();
    other.stop();
    secure.stop();
    // The servers' threads may still be in a handler that records a hit: they end before the
    // record and its lock go (members are destroyed last to first, and `threads` comes first).
    threads.clear();
  }
  std::string plainUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(plainPort) + path; }
  std::string secureUrl(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(securePort) + path; }
  HttpRequest request(const std::string& url, HttpHeaders headers = {}) const {
    HttpRequest r;
    r.url = url;
    r.headers = std::move(headers);
    // Set for plain addresses too, since a redirect may lead from http to https, where the
    // certificate has to be verified.
    r.caFile = tls.cert;
    return r;
  }
};

}  // namespace

// A gateway answer that redirects must not carry the key anywhere but the same host over https.
TEST(HttpRedirects, ARequestWithAKeyNeverTakesItToAnotherHostOrOverPlainHttp) {
  RedirectServers s;
  const std::string port = std::to_string(s.plainPort), sport = std::to_string(s.securePort);
  struct Row {
    std::string url;
    HttpHeaders headers;
    std::string error;  // the end of the expected error text
  };
  // The rows vary the credential as well as the target: the key's header name in lower case, an
  // Authorization header and a cookie are all treated alike. The second row stays on the same host
  // and is still refused, because its target is plain http.
  const std::vector<Row> rows = {
      {s.plainUrl("/to-other"), {{"X-API-Key", "k1"}},
       "redirect to http://localhost refused: this request follows redirects only to https://127.0.0.1 (it carries "
       "credentials or asks for its own host only)"},
      {s.plainUrl("/to-same"), {{"x-api-key", "k2"}},
       "redirect to http://127.0.0.1 refused: this request follows redirects only to https://127.0.0.1 (it carries "
       "credentials or asks for its own host only)"},
      {s.plainUrl("/to-other"), {{"Authorization", "Bearer t"}}, "redirect to http://localhost refused"},
      {s.plainUrl("/to-other"), {{"Cookie", "session=1"}}, "redirect to http://localhost refused"},
      {s.secureUrl("/to-localhost"), {{"X-API-Key", "k3"}}, "redirect to https://localhost refused"},
      {s.secureUrl("/to-plain"), {{"X-API-Key", "k4"}}, "redirect to http://127.0.0.1 refused"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    auto got = httpDo(Context::background(), s.request(r.url, r.headers));
    ASSERT_FALSE(got) << got->body;
    // Searches for the text instead of comparing it whole, so a row may give only the part that
    // names the refused target.
    EXPECT_NE(got.error().message.find(r.error), std::string::npos) << got.error().message;
    EXPECT_TRUE(got.error().message.starts_with("Get \"" + r.url + "\": ")) << got.error().message;
  }
  // Nothing reached any sink: the key was sent only where it was meant to go.
  for (const auto& hit : s.seen()) EXPECT_EQ(hit.find("/sink"), std::string::npos) << hit;

  // The same host over https is followed, key included.
  auto same = httpDo(Context::background(), s.request(s.secureUrl("/to-same"), {{"X-API-Key", "k5"}}));
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->body, "GET::k5");
  // And so is the upgrade of the same host from http to https.
  auto upgraded = httpDo(Context::background(), s.request(s.plainUrl("/to-https"), {{"X-API-Key", "k6"}}));
  ASSERT_TRUE(upgraded) << upgraded.error().message;
  EXPECT_EQ(upgraded->body, "GET::k6");
}

TEST(HttpRedirects, WithoutCredentialsRedirectsAreFollowedWithinTheLimit) {
  RedirectServers s;
  auto other = httpDo(Context::background(), s.request(s.plainUrl("/to-other")));
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(other->body, "GET::");
  // The last hit is the one on the other server, and nothing follows "key=" because the request
  // had no key.
  EXPECT_EQ(s.seen().back(), "other /sink key=");

  auto loop = httpDo(Context::background(), s.request(s.plainUrl("/loop")));
  ASSERT_FALSE(loop);
  // The request sets no limit, so this also pins the default of 10.
  EXPECT_EQ(loop.error().message, "Get \"" + s.plainUrl("/loop") + "\": stopped after 10 redirects");

  HttpRequest three = s.request(s.plainUrl("/loop"));
  three.redirects.maxRedirects = 3;
  auto limited = httpDo(Context::background(), three);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "Get \"" + s.plainUrl("/loop") + "\": stopped after 3 redirects");

  HttpRequest none = s.request(s.plainUrl("/to-other"));
  // Zero does not mean an error at the first redirect: the redirect itself is returned as the
  // answer, with its status, headers and body.
  none.redirects.maxRedirects = 0;
  auto answer = httpDo(Context::background(), none);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->body, "moved");
  EXPECT_EQ(answer->headers.empty(), false);

  auto file = httpDo(Context::background(), s.request(s.plainUrl("/to-file")));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message,
            "Get \"" + s.plainUrl("/to-file") + "\": redirect to file: refused: only http and https are followed");

  HttpRequest own = s.request(s.plainUrl("/to-other"));
  // Puts a request without credentials under the same restriction as one that carries a key.
  own.redirects.sameHostHttpsOnly = true;
  auto refused = httpDo(Context::background(), own);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("redirect to http://localhost refused"), std::string::npos);
}

TEST(HttpRedirects, MethodAndBodyFollowTheRedirectCode) {
  RedirectServers s;
  struct Row {
    const char* path;
    std::string want;
  };
  // After 303, and after 302 for a POST, the client asks the target with GET and drops the body;
  // 307 repeats the method and the body unchanged.
  for (const auto& r : std::vector<Row>{{"/see-other", "GET::"}, {"/found", "GET::"}, {"/temporary", "POST:payload:"}}) {
    SCOPED_TRACE(r.path);
    HttpRequest req = s.request(s.plainUrl(r.path));
    req.method = "POST";
    req.body = "payload";
    auto got = httpDo(Context::background(), req);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, r.want);
  }
}

TEST(Http, HttpsIgnoresProxyVariablesAndVerifiesTheCertificate) {
  RedirectServers s;
  DeadProxies proxies;
  auto ok = httpDo(Context::background(), s.request(s.secureUrl("/sink"), {{"X-API-Key", "k"}}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "GET::k");
  HttpRequest untrusted = s.request(s.secureUrl("/sink"));
  // Without the file the client falls back on its usual roots, which do not know a certificate
  // made a moment ago, so the same address that worked above must now fail.
  untrusted.caFile.clear();
  auto bad = httpDo(Context::background(), untrusted);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("tls: failed to verify certificate"), std::string::npos) << bad.error().message;
}

namespace {
// Serves /bytes/N: N bytes of 'x' with a declared length.
struct SizedServer {
  httplib::Server srv;
  int port = 0;
  std::jthread thread;
  SizedServer() {
    srv.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      size_t n = std::stoul(req.matches[1]);
      if (n == 0) {  // a provider of length 0 would be asked for data without end
        res.set_content("", "text/plain");
        return;
      }
      res.set_content_provider(n, "text/plain", [](size_t offset, size_t length, httplib::DataSink& sink) {
        // The provider is called again with the new offset and the remaining length until all is
        // sent, so with at most 64 KiB per call a body of 5 MiB takes at least 80 calls.
        std::string piece(std::min<size_t>(length, 64 * 1024), 'x');
        (void)offset;
        // False once the client has gone away, which ends the answer instead of producing the rest
        // for nobody.
        return sink.write(piece.data(), piece.size());
      });
    });
    // Bytes that tell their own offset, so a piece out of place or lost shows.
    srv.Get(R"(/counted/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      size_t n = std::stoul(req.matches[1]);
      res.set_content_provider(n, "text/plain", [](size_t offset, size_t length, httplib::DataSink& sink) {
        std::string piece(std::min<size_t>(length, 64 * 1024), '\0');
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = countedByte(offset + i);
        return sink.write(piece.data(), piece.size());
      });
    });
    srv.set_tcp_nodelay(true);
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::jthread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The letter moves on every 7 bytes, so it repeats after 182, and every 64 KiB block is shifted
  // by one letter more. Offset 0 gives 'a' and 7 gives 'b'; 65536 gives 9362 + 1, which leaves 3
  // after division by 26, so 'd'. Without the second term, a piece displaced by a multiple of 182
  // bytes would look right.
  static char countedByte(size_t at) { return static_cast<char>('a' + (at / 7 + at / 65536) % 26); }
  ~SizedServer() { srv.stop(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};
}  // namespace

TEST(HttpBodyLimit, CutKeepsTheFirstBytesFailRefusesTheBody) {
  SizedServer s;
  constexpr size_t kMiB = 1u << 20;
  struct Row {
    size_t served;
    size_t limit;
    size_t kept;
    bool cut;
  };
  // The second row is the edge: a body exactly as long as the limit is kept whole and not reported
  // as cut. The last one shows that an empty body is a success too.
  for (const Row& r : std::vector<Row>{{5 * kMiB, kMiB, kMiB, true}, {kMiB, kMiB, kMiB, false}, {10, kMiB, 10, false},
                                       {0, 5, 0, false}}) {
    SCOPED_TRACE(r.served);
    HttpRequest req;
    req.url = s.url("/bytes/" + std::to_string(r.served));
    auto got = httpDo(Context::background(), req, r.limit, BodyLimit::Cut);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, std::string(r.kept, 'x'));
    EXPECT_EQ(got->cut, r.cut);
  }
  HttpRequest big;
  big.url = s.url("/bytes/" + std::to_string(2 * kMiB));
  // No mode is given, so this uses the default, which fails the call and returns no shortened
  // body.
  auto refused = httpDo(Context::background(), big, kMiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "http: response body too large");
}

// A reader that falls behind a fast sender: the body waits in pieces, the transfer pauses once
// several megabytes wait and goes on as they are read; every byte arrives once and in order.
TEST(Http, AReaderBehindAFastSenderGetsEveryByteInOrder) {
  SizedServer s;
  // 20 MiB, well above what the client lets wait, so the transfer has to pause and resume at least
  // once while the reader sleeps.
  constexpr size_t kSize = 20u << 20;
  HttpRequest req;
  req.url = s.url("/counted/" + std::to_string(kSize));
  auto resp = httpOpen(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message;
  auto first = (*resp)->read(Context::background());
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error().message);
  std::string got = std::move(**first);
  std::this_thread::sleep_for(300ms);  // the sender runs ahead meanwhile
  for (;;) {
    auto piece = (*resp)->read(Context::background());
    ASSERT_TRUE(piece) << piece.error().message;
    // An empty piece without an error is the regular end of the body; a broken transfer would
    // already have failed the check above.
    if (!*piece) break;
    got += **piece;
  }
  // Stops the test on a wrong length, because the loop below indexes up to kSize and would run
  // past the end of a shorter result.
  ASSERT_EQ(got.size(), kSize);
  size_t wrong = 0;
  while (wrong < kSize && got[wrong] == SizedServer::countedByte(wrong)) ++wrong;
  // Counting up to the first mismatch reports where the order broke, and spares a failure message
  // with 20 MiB of text in it.
  EXPECT_EQ(wrong, kSize) << "first wrong byte at " << wrong;
}

TEST(HttpRedirects, TheLimitsOwnTextWhenTheRequestGivesOne) {
  RedirectServers s;
  HttpRequest req = s.request(s.plainUrl("/loop"));
  req.redirects.maxRedirects = 4;
  // Replaces only the words about the limit; the method and URL still stand in front of them.
  req.redirects.limitText = "too many redirects";
  auto got = httpDo(Context::background(), req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Get \"" + s.plainUrl("/loop") + "\": too many redirects");
  // The first request and four redirects reached the server; the fifth redirect was not followed.
  EXPECT_EQ(s.seen().size(), 5u);
}
