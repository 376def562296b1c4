/*
 * Runs the web fetch tool against an HTTP server on the loopback interface and compares its output
 * and error texts with exact strings. The fixture registers its routes and then starts the server,
 * so a test only has to choose a route, or fill the shared page text through setPage, before it
 * calls fetch. That page text is written by the test thread and read by the server's threads under
 * one mutex. Expected text is mostly written out by hand, but for one installed page it comes from
 * a separate Python parser. The last test needs no server and calls the section and tag helpers
 * directly.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "tools/file_test_support.h"
#include "tools/loopback_site.h"
#include "tools/registry.h"
#include "tools/web/fetch_tool.h"
#include "tools/web/html_text.h"
#include "util/process.h"

namespace solvaren::tools::web {
namespace {

using testing::LoopbackSite;
using util::Json;

// RE2's syntax reference as Debian ships it: a real page no one here wrote.
const char* const kSyntaxPage = "/usr/share/doc/libre2-dev/syntax.html";

// With a limit of 0 nothing of the body survives, so this note is the entire output.
const std::string kTruncatedNote0 =
    "\n\n[Output truncated at 0 chars. Use 'selector' to extract specific sections, or 'max_length' to increase "
    "limit.]";
const std::string kWarning =
    "\n\n[WARNING: Very little content returned. This site likely uses JavaScript rendering (SPA). WebFetch cannot "
    "render JavaScript. CHANGE STRATEGY: Use WebSearch to find the information from a different source, or use "
    "Execute with Invoke-WebRequest to access an API endpoint directly.]";

// Visible text as an independent reader sees it: Python's own HTML parser, character
// references left as written, script and style contents and comments dropped; then each line
// trimmed and the empty ones left out.
std::string visibleTextByPython(const std::string& file) {
  // The pieces are joined before the split into lines, so text broken up by inline tags stays on
  // one line: "a <b>c</b>" gives "a c". References reach their own handlers because
  // convert_charrefs is off, and are put back together there.
  const char* script = R"PY(
import sys
from html.parser import HTMLParser
class P(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.out = []
        self.skip = 0
    def handle_starttag(self, tag, attrs):
        if tag in ('script', 'style'): self.skip += 1
    def handle_endtag(self, tag):
        if tag in ('script', 'style'): self.skip -= 1
    def handle_data(self, d):
        if not self.skip: self.out.append(d)
    def handle_entityref(self, n): self.out.append('&' + n + ';')
    def handle_charref(self, n): self.out.append('&#' + n + ';')
p = P()
p.feed(open(sys.argv[1], encoding='utf-8').read())
p.close()
lines = [l.strip() for l in ''.join(p.out).split('\n')]
sys.stdout.write('\n'.join(l for l in lines if l))
)PY";
  util::ProcessOptions opts;
  // With -c, Python puts the next argument in sys.argv[1], which is where the script looks for the
  // file.
  opts.argv = {"/usr/bin/python3", "-c", script, file};
  auto r = util::runProcess(util::Context::background(), opts);
  // A failure is recorded here without ending the test. If the process could not be run at all the
  // result is empty, and the caller's size check stops the test.
  EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message);
  return r ? r->out : "";
}

class WebFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each hop redirects to the next lower number, so /hop/n takes n redirects before the text
    // arrives: /hop/4 goes through 3, 2 and 1 to 0. The address is built while answering, when the
    // server is already running.
    site.get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived after the hops", "text/plain");
        return;
      }
      res.status = 302;
      res.set_header("Location", site.url("/hop/" + std::to_string(n - 1)));
    });
    site.get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "ftp://127.0.0.1/pub/file");
    });
    site.get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html><body>not here</body></html>", "text/html");
    });
    site.get("/syntax", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(testing::FileSandbox::slurp(kSyntaxPage), "text/html; charset=UTF-8");
    });
    site.get("/page", [this](const httplib::Request&, httplib::Response& res) {
      // This runs on a server thread, while setPage runs on the test's thread.
      std::lock_guard lk(pageMu);
      res.set_content(page, "text/html");
    });
    site.get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"items": [1, 2],
  "note": "<b>kept</b>"})",
                      "application/json");
    });
    site.get("/big", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called again with the remaining length until all 5 MiB are sent, at most
      // 64 KiB a time. Returning the result of write ends the transfer once the client stops
      // reading.
      res.set_content_provider(5u << 20, "text/plain", [](size_t, size_t length, httplib::DataSink& sink) {
        std::string piece(std::min<size_t>(length, 64 * 1024), 'x');
        return sink.write(piece.data(), piece.size());
      });
    });
    // Starting comes last, so no request can arrive before its route exists.
    site.start();
  }

  // For calls that give a Result, including those with Success false. A missing url makes the call
  // itself fail, so that test uses testing::run instead.
  Result fetch(Json params) { return testing::runOk(tool, params); }

  void setPage(std::string text) {
    std::lock_guard lk(pageMu);
    page = std::move(text);
  }
  // Before the site, which stops its threads before these go.
  std::mutex pageMu;  // guards page, which the site's threads read
  std::string page;   // what /page serves (set through setPage)
  LoopbackSite site;
  WebFetchTool tool;
};

TEST_F(WebFetchTest, FollowsFourRedirectsAndRefusesTheFifthAndOtherSchemes) {
  auto four = fetch({{"url", site.url("/hop/4")}});
  EXPECT_TRUE(four.Success) << four.Error;
  EXPECT_EQ(four.Output, "arrived after the hops");

  // One redirect more than allowed. The error names the address first asked for, not the hop where
  // following stopped.
  auto five = fetch({{"url", site.url("/hop/5")}});
  EXPECT_FALSE(five.Success);
  EXPECT_EQ(five.Error, "Get \"" + site.url("/hop/5") + "\": too many redirects");

  auto ftp = fetch({{"url", site.url("/to-ftp")}});
  EXPECT_FALSE(ftp.Success);
  EXPECT_EQ(ftp.Error, "Get \"" + site.url("/to-ftp") + "\": redirect to ftp: refused: only http and https are followed");

  // An HTTP error status gives an unsuccessful Result with advice, and the body of the error page
  // is not passed on.
  auto missing = fetch({{"url", site.url("/missing")}});
  EXPECT_FALSE(missing.Success);
  EXPECT_EQ(missing.Error, "HTTP 404. Try a different URL or check if it requires authentication.");

  // The request itself: the browser-like agent.
  auto hits = site.hits();
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].headers.find("User-Agent")->second, "Mozilla/5.0 (compatible; Solvaren/1.0)");
}

TEST_F(WebFetchTest, ARealPageComesOutAsItsVisibleText) {
  // The limit is set high so that the whole text can be compared.
  auto r = fetch({{"url", site.url("/syntax")}, {"max_length", 1000000}});
  ASSERT_TRUE(r.Success) << r.Error;
  std::string expected = visibleTextByPython(kSyntaxPage);
  // Guards the comparison against an empty or failed Python run, and makes sure the 5000 limit
  // below really has something to cut.
  ASSERT_GT(expected.size(), 5000u);
  EXPECT_EQ(r.Output, expected);
  EXPECT_TRUE(r.Output.starts_with("RE2 regular expression syntax reference\nRE2 regular expression syntax reference\n"
                                   "This page lists the regular expression syntax accepted by RE2."))
      << r.Output.substr(0, 200);
  EXPECT_EQ(r.Output.find("AUTOMATICALLY GENERATED"), std::string::npos);
  // A limit cuts it with the note.
  auto cut = fetch({{"url", site.url("/syntax")}, {"max_length", 5000}});
  // The limit counts page text alone; the note comes on top of it, so the output is longer than
  // 5000.
  EXPECT_EQ(cut.Output,
            expected.substr(0, 5000) +
                "\n\n[Output truncated at 5000 chars. Use 'selector' to extract specific sections, or 'max_length' "
                "to increase limit.]");
}

TEST_F(WebFetchTest, ScriptsStylesAndCommentsGoAndTextStaysAsWritten) {
  // Opening and closing tags differ in case, and the first script holds markup inside a string.
  // The last script is never closed, so only its tag goes and "unclosed(" stays as text. Runs of
  // spaces inside a line are kept.
  setPage("<html><head><STYLE type=\"text/css\">body { color: red }</style>\n"
          "<script>var a = '<p>not text</p>';\n</SCRIPT></head>\n"
          "<body>\n  <h1>Title &amp; more</h1>\n<!-- a comment\n over lines -->\n"
          "<p>First paragraph with enough words to pass as real content on a page.</p>\n"
          "<p>Second   paragraph, also long enough to count as content for a reader.</p>\n"
          "<script>unclosed(</body></html>");
  auto r = fetch({{"url", site.url("/page")}});
  ASSERT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Output,
            "Title &amp; more\nFirst paragraph with enough words to pass as real content on a page.\n"
            "Second   paragraph, also long enough to count as content for a reader.\nunclosed(");
}

TEST_F(WebFetchTest, SelectorsFindTheirElementIgnoringCaseAndNothingLoose) {
  // When a selector finds nothing, the whole page comes back and the call still succeeds. This
  // leading paragraph tells the cases apart: output that starts with it means no match.
  const std::string before = "<html><body><p>Before the part, a navigation bar and other things around.</p>\n";
  struct Row {
    std::string element;
    std::string selector;
    bool found;
  };
  // The selector is matched against the tag as written, not against parsed attributes. Case is
  // ignored, but single quotes, spaces around the equals sign or a second class name prevent a
  // match.
  const std::vector<Row> rows = {
      {"<div id=\"main\">", "#main", true},
      {"<div ID=\"MAIN\">", "#main", true},
      {"<div id='main'>", "#main", false},
      {"<div id = \"main\">", "#main", false},
      {"<div class=\"content\">", ".content", true},
      {"<div class=\"content wide\">", ".content", false},
      {"<article>", "article", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.element + " " + row.selector);
    // The closing div stays even for the article row, since the selected part ends by byte count
    // and not at a closing tag.
    setPage(before + row.element + "\n<p>The wanted part of the page, long enough to be real content.</p></div>\n"
                                    "</body></html>");
    auto r = fetch({{"url", site.url("/page")}, {"selector", row.selector}});
    ASSERT_TRUE(r.Success) << r.Error;
    EXPECT_EQ(r.Output.starts_with("Before the part"), !row.found) << r.Output;
    EXPECT_NE(r.Output.find("The wanted part of the page"), std::string::npos);
  }
  // A tag at the very start of the page has no tag before it: the whole page.
  setPage("<article><p>Only an article here.</p></article>\n<p>" + std::string(200, 'z') + "</p>");
  // The z's also give the page enough text to go without the little-content warning.
  EXPECT_EQ(fetch({{"url", site.url("/page")}, {"selector", "article"}}).Output,
            "Only an article here.\n" + std::string(200, 'z'));
  // The selected part starts at its element and ends 50,000 bytes after its match.
  setPage("<p>intro</p><div id=\"x\">" + std::string(60000, 'y') + "</div>");
  auto spanned = fetch({{"url", site.url("/page")}, {"selector", "#x"}, {"max_length", 1000000}});
  // Here "id=" is at 17 and the first y at 24, so the cut at 17 + 50000 leaves 49993 y's once the
  // tag is stripped. The page can be read without the lock because only this thread changes it.
  const size_t match = page.find("id=");
  EXPECT_EQ(spanned.Output, std::string(match + 50000 - page.find('y'), 'y'));
}

TEST_F(WebFetchTest, OtherContentAsItIsAndTheLengthLimit) {
  // Tags, line break and indentation all survive, as stripping applies to HTML and not to JSON.
  auto json = fetch({{"url", site.url("/json")}});
  EXPECT_EQ(json.Output, "{\"items\": [1, 2],\n  \"note\": \"<b>kept</b>\"}");

  // Zero is a real limit, not a request for the default.
  EXPECT_EQ(fetch({{"url", site.url("/json")}, {"max_length", 0}}).Output, kTruncatedNote0);
  // A fractional limit is rounded down: 10.9 keeps ten characters, the last being the space after
  // the colon.
  EXPECT_EQ(fetch({{"url", site.url("/json")}, {"max_length", 10.9}}).Output,
            "{\"items\": " +
                std::string("\n\n[Output truncated at 10 chars. Use 'selector' to extract specific sections, or "
                            "'max_length' to increase limit.]"));

  auto negative = fetch({{"url", site.url("/json")}, {"max_length", -1}});
  EXPECT_FALSE(negative.Success);
  EXPECT_EQ(negative.Error, "max_length cannot be negative: -1");

  // The instruction counts toward the limit.
  setPage("<p>" + std::string(300, 'w') + "</p>");
  // The header takes 40 of the 100 characters, which leaves room for 60 w's.
  auto prompted = fetch({{"url", site.url("/page")}, {"prompt", "find it"}, {"max_length", 100}});
  std::string header = "[Extraction instruction: find it]\n\n---\n\n";
  EXPECT_EQ(prompted.Output, header + std::string(100 - header.size(), 'w') +
                                 "\n\n[Output truncated at 100 chars. Use 'selector' to extract specific sections, "
                                 "or 'max_length' to increase limit.]");

  // A multi-byte character across the cut is left out whole.
  setPage("<p>" + std::string(9, 'a') + "é</p>");
  // The limit counts bytes. In UTF-8 the é takes bytes 10 and 11, so a cut at 10 would split it
  // and just the nine a's remain.
  EXPECT_TRUE(fetch({{"url", site.url("/page")}, {"max_length", 10}}).Output.starts_with(std::string(9, 'a') + "\n\n[Output"));

  // A body of 5 MiB is read up to 1 MiB.
  auto big = fetch({{"url", site.url("/big")}, {"max_length", 10000000}});
  // max_length is above the full 5 MiB, so the bound on reading is what shortens the body, and no
  // truncation note is added.
  EXPECT_EQ(big.Output.size(), kFetchBodyBound);
  EXPECT_EQ(big.Output, std::string(kFetchBodyBound, 'x'));
}

TEST_F(WebFetchTest, LittleTextOnAnHtmlPageGetsTheWarning) {
  setPage("<html><body><div id=\"app\"></div><p>Loading...</p></body></html>");
  // The warning follows the text that was found instead of replacing it.
  EXPECT_EQ(fetch({{"url", site.url("/page")}}).Output, "Loading..." + kWarning);
  // A short JSON answer is no page.
  EXPECT_EQ(fetch({{"url", site.url("/json")}}).Output.find("WARNING"), std::string::npos);
}

TEST_F(WebFetchTest, AddressesAndBadInput) {
  // Null parameters, a missing url, an empty one and a number all give the same error.
  for (const Json& params : {Json(nullptr), Json::object(), Json{{"url", ""}}, Json{{"url", 42}}}) {
    auto r = testing::run(tool, params);
    ASSERT_FALSE(r) << params.dump();
    EXPECT_EQ(r.error().message, "url is required");
  }
  // Without a scheme (or with one in capitals) the address gets https:// in front: here a
  // plain-http server, so the secure exchange fails.
  const std::string hostPath = site.url("/page").substr(std::string("http://").size());
  auto bare = fetch({{"url", hostPath}});
  EXPECT_FALSE(bare.Success);
  // Just the start is compared, because the rest describes how the secure exchange failed.
  EXPECT_TRUE(bare.Error.starts_with("Get \"https://" + hostPath + "\": ")) << bare.Error;
  auto upper = fetch({{"url", "HTTP://" + hostPath}});
  EXPECT_FALSE(upper.Success);
  EXPECT_TRUE(upper.Error.starts_with("Get \"https://HTTP://" + hostPath + "\": ")) << upper.Error;

  // The space in the host is caught while parsing, hence "parse" in place of "Get" in the error.
  EXPECT_EQ(fetch({{"url", "http://exa mple.com/"}}).Error, "parse \"http://exa mple.com/\": invalid URL");
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closedPort()) + "/";
  auto refused = fetch({{"url", closed}});
  EXPECT_TRUE(refused.Error.starts_with("Get \"" + closed + "\": connect: connection refused")) << refused.Error;
}

TEST(SectionExpressions, CompiledOncePerKindAndShared) {
  auto a = compileSectionRegex("<script", "</script>");
  ASSERT_NE(a, nullptr);
  // Equal pointers show that the second call returned the same compiled expression instead of
  // building a new one.
  EXPECT_EQ(a, compileSectionRegex("<script", "</script>"));
  EXPECT_NE(a, compileSectionRegex("<style", "</style>"));
  // Each section ends at its nearest closing tag. A match running to the last one would swallow
  // the b and give "ac".
  EXPECT_EQ(removeSection("a<SCRIPT x>1</script>b<script>2</Script>c", "<script", "</script>"), "abc");
  // Without a closing delimiter the text is left unchanged, which is why the unclosed script's
  // text survives in the page test above.
  EXPECT_EQ(removeSection("a<script>never closed", "<script", "</script>"), "a<script>never closed");
  // Special characters of the delimiters are taken literally.
  EXPECT_EQ(removeSection("x[(.*)]y[(z)]", "[(", ")]"), "xy");
  // The lone > is dropped too, leaving the two spaces that stood around it, while spaces at both
  // ends are trimmed.
  EXPECT_EQ(stripTags("  a > b <i>c</i> "), "a  b c");
}

}  // namespace
}  // namespace solvaren::tools::web
