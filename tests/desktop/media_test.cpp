// Images from the gateway (served on 127.0.0.1), project files read as Base64 and handed to the
// desktop's opener, and the viewer libraries fetched from a script CDN on 127.0.0.1 that serves
// the npm packages' own files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "services_rig.h"
#include "test_home.h"
#include "support/eventually.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/strings.h"

#ifndef SOLVAREN_THIRD_PARTY_DIR
#error "the test build defines SOLVAREN_THIRD_PARTY_DIR"
#endif

namespace solvaren::desktop {
namespace {

using solvaren::testing::ImageGateway;
using solvaren::testing::modeOf;
using solvaren::testing::ServicesRig;

// Both lengths are given because the second literal holds NUL bytes, at the first of which a plain
// conversion would stop. Its 15 counts the 14 bytes written out and the literal's closing NUL.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR-bytes", 15);

TEST(GenerateImage, SavesTheImageAndTellsThePage) {
  ImageGateway gw;  // outlives the server that calls it
  ServicesRig rig;
  gw.body = util::dumpJson(util::Json{{"image", "data:image/png;base64," + util::base64Encode(kPng)},
                                      {"revised_prompt", "a cat, revised"}});
  gw.install(rig);
  rig.start();
  auto r = rig.call("GenerateImage", {"A cat!"}).value();
  // The name is the rig's fixed clock in seconds, a dash and the prompt made into a slug: "A cat!"
  // becomes "a-cat", in lower case and without the mark.
  const std::string rel = "generated-images/" + std::to_string(testing::kRigSeconds) + "-a-cat.png";
  // base64 stays empty although the image was saved; the page fetches the bytes by file_path
  // through ReadImageBase64, as the last check of this test does.
  EXPECT_EQ(r, (util::Json{{"file_path", rel}, {"base64", ""}, {"prompt", "A cat!"}, {"revised_prompt", "a cat, revised"}}));
  EXPECT_EQ(ServicesRig::read(rig.in(rel)), kPng);
  EXPECT_EQ(modeOf(rig.in(rel)), 0644u);
  EXPECT_EQ(modeOf(rig.in("generated-images")), 0755u);
  EXPECT_EQ(rig.log->named("files_changed").size(), 1u);
  auto seen = gw.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The whole body is compared, so a further member sent to the gateway would fail here.
  EXPECT_EQ(util::parseJson(seen[0].body).value(), (util::Json{{"prompt", "A cat!"}}));
  EXPECT_EQ(seen[0].get_header_value("X-API-Key"), "K");
  EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(rig.call("ReadImageBase64", {rel}).value(), util::base64Encode(kPng));
}

TEST(GenerateImage, AnswersAndTheirErrors) {
  const std::string b64 = util::base64Encode(kPng);
  const std::string pad(300, 'x');
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: the image is saved
  };
  // An entry in predictions that lacks its bytes is an error even though "image" holds a good
  // picture; "image" is used when the list is empty, as in the case before. The padding makes the
  // body longer than 200 characters, so that the cut in the message is seen.
  const std::string noPrediction = R"({"predictions":[{}],"image":")" + b64 + R"(","pad":")" + pad + R"("})";
  const std::vector<Case> cases = {
      {"predictions", 200, R"({"predictions":[{"bytesBase64Encoded":")" + b64 + R"("}]})", ""},
      {"empty predictions use image", 200, R"({"predictions":[],"image":")" + b64 + R"("})", ""},
      {"first prediction without bytes", 200, noPrediction, "no image in response: " + noPrediction.substr(0, 200)},
      {"no image at all", 200, R"({"revised_prompt":"x"})", R"(no image in response: {"revised_prompt":"x"})"},
      {"500", 500, "upstream <b>down</b>", "image error (500): upstream <b>down</b>"},
      {"not JSON", 200, "<html>", ""},
      {"bad Base64", 200, R"({"image":"data:,@@@"})", ""},
  };
  // The clock and the prompt are the same in each case, so each saves under the same file name. A
  // rig of its own keeps a picture saved by one case from being found by the next.
  for (const auto& c : cases) {
    ImageGateway gw;
    ServicesRig rig;
    gw.status = c.status;
    gw.body = c.body;
    gw.install(rig);
    auto r = rig.media().GenerateImage("a cat");
    const std::string file = rig.in("generated-images/" + std::to_string(testing::kRigSeconds) + "-a-cat.png");
    // These two cases have an empty error as well, since just the start of their message is fixed.
    // They must be picked out by name before the branch that takes an empty error to mean success.
    if (c.name == "not JSON") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with("parse error: ")) << r.error().message;
    } else if (c.name == "bad Base64") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with("base64 decode: ")) << r.error().message;
    } else if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(ServicesRig::read(file), kPng) << c.name;
      // Skips the check below that no file was left behind, which holds for the failed cases.
      continue;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
  }
}

TEST(GenerateImage, NeedsCloudSettingsAndAProject) {
  ServicesRig noCloud;
  EXPECT_EQ(noCloud.call("GenerateImage", {"a cat"}).error().message, "cloud config not set");
  ServicesRig noProject(false);
  // With cloud settings in place the missing project is what stops the call; without them the
  // error would be the one about the cloud config.
  noProject.settings().SetCloudConfig("http://127.0.0.1:1", "K");
  EXPECT_EQ(noProject.call("GenerateImage", {"a cat"}).error().message, "no active project");
  // This rig still has no project, so getting the argument's error shows that the kinds of the
  // arguments are checked first.
  EXPECT_EQ(noProject.call("GenerateImage", {util::Json::array()}).error().message,
            "GenerateImage: argument 1: want string, got array");
}

TEST(GenerateImage, ALongPromptStillSavesItsImage) {
  ImageGateway gw;  // outlives the server that calls it
  ServicesRig rig;
  gw.body = util::dumpJson(util::Json{{"image", util::base64Encode(kPng)}});
  gw.install(rig);
  // The phrase is 24 characters long, so the loop ends after 13 rounds with 312, more than the 255
  // bytes a file name may have on common file systems.
  std::string prompt;
  while (prompt.size() < 300) prompt += "sunset over quiet hills ";
  auto r = rig.media().GenerateImage(prompt);
  ASSERT_TRUE(r) << r.error().message;
  std::string name = util::baseName(r->FilePath);
  EXPECT_LE(name.size(), 255u);
  // The slug may end after whichever of the four words still fits, but not inside one.
  EXPECT_TRUE(name.ends_with("-hills.png") || name.ends_with("-sunset.png") || name.ends_with("-over.png") ||
              name.ends_with("-quiet.png"))
      << name << ": cut between words";
  EXPECT_EQ(ServicesRig::read(rig.in(r->FilePath)), kPng);

  // One word too long for a file name is cut where it must be.
  std::string word = imageFileName(7, std::string(400, 'a'));
  // 400 letters without a break leave no word boundary to cut at, so the cut falls inside the word
  // and the name still has to fit in 255 bytes with its prefix and ".png".
  EXPECT_LE(word.size(), 255u);
  EXPECT_TRUE(word.starts_with("7-aaaaaaaaaa") && word.ends_with("aaa.png")) << word;
  // A prompt with nothing usable in it gives an empty slug, not an error; the number alone then
  // tells such files apart.
  EXPECT_EQ(imageFileName(7, "!!!"), "7-.png");
}

TEST(ProjectFiles, PathsThatClimbOutAreRefused) {
  ServicesRig rig;
  rig.write(rig.in("img/a.png"), kPng);
  EXPECT_EQ(rig.call("ReadImageBase64", {"img/a.png"}).value(), util::base64Encode(kPng));
  // A ".." is allowed as long as the path stays in the project: this one leaves img and comes back
  // to it.
  EXPECT_EQ(rig.call("ReadImageBase64", {"img/../img/a.png"}).value(), util::base64Encode(kPng));
  // The second path goes down one level and up two, so it ends outside although it starts inside.
  // The third shows that a backslash counts as a separator too.
  for (const char* bad : {"../x", "img/../../x", "..\\x"}) {
    EXPECT_EQ(rig.call("ReadImageBase64", {bad}).error().message, "path traversal not allowed") << bad;
    EXPECT_EQ(rig.call("OpenWithOS", {bad}).error().message, "path traversal not allowed") << bad;
  }
  EXPECT_FALSE(rig.call("ReadImageBase64", {"missing.png"}));
  EXPECT_EQ(rig.call("OpenWithOS", {1}).error().message, "OpenWithOS: argument 1: want string, got number");
  ServicesRig none(false);
  EXPECT_EQ(none.call("ReadImageBase64", {"a.png"}).error().message, "no active project");
  EXPECT_EQ(none.call("OpenWithOS", {"a.png"}).error().message, "no active project");
}

TEST(ProjectFiles, AnImagePastTheViewerBoundIsRefusedUnread) {
  ServicesRig rig;
  // 120 MB that take no room on disk.
  rig.write(rig.in("huge.png"), "");
  ASSERT_EQ(::truncate(rig.in("huge.png").c_str(), 120'000'000), 0);
  const auto start = std::chrono::steady_clock::now();
  auto r = rig.call("ReadImageBase64", {"huge.png"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "image too large to preview: 120000000 bytes (at most 20971520)");
  // The time limit is the sign that the size alone decided: reading 120 MB and encoding it as
  // Base64 would add a good deal of work before the answer. The bound in the message is 20 * 1024
  // * 1024 bytes.
  EXPECT_LT(took, std::chrono::milliseconds(500));
}

// A PNG's signature and header chunk naming its size in pixels; the pixels themselves are not
// needed to be refused.
std::string pngHeader(uint32_t width, uint32_t height) {
  // PNG stores its numbers with the high byte first: 60000 is 0xEA60 and becomes 00 00 EA 60.
  auto be = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The 13 is the length of the header chunk's data: four bytes of width, four of height and the
  // five at the end. No checksum follows, so this is enough for a reader of the size but not for a
  // decoder.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + "IHDR" + be(width) + be(height) + std::string("\x08\x06\0\0\0", 5);
}

// The first bytes of a baseline JPEG: start of image, an APP0 segment the size is read past, and
// the frame header naming the height and width.
std::string jpegHeader(uint16_t width, uint16_t height, char frame = '\xc0') {
  // JPEG numbers are two bytes, high byte first, which bounds either side at 65535.
  auto be16 = [](uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  // A segment's length counts its own two bytes: 16 is 2 + 14 for APP0, and 17 is 2 + 1 + 2 + 2 +
  // 10 for the frame header. The height comes before the width there, so a reader that swaps them
  // would report 5001 x 10000 for named.png. The frame marker is a parameter because a progressive
  // file uses 0xC2 instead of 0xC0.
  return std::string("\xff\xd8\xff\xe0", 4) + be16(16) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14) +
         std::string("\xff", 1) + frame + be16(17) + std::string("\x08", 1) + be16(height) + be16(width) +
         std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
}

// Writes the lowest bytes of v, low byte first, as WebP and icon files store numbers; le(22, 4)
// gives 16 00 00 00. Bits above the requested width are dropped, so the caller picks a width that
// holds the value.
std::string le(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// A WebP file of each kind: "VP8X" (extended, its canvas size), "VP8L" (lossless) and "VP8 "
// (lossy), each naming its size in pixels.
std::string webpHeader(const std::string& kind, uint32_t width, uint32_t height) {
  std::string chunk;
  if (kind == "VP8X") {
    // The canvas sides are stored less one, in three bytes each: 16000 is written as 15999. The 10
    // is four bytes of flags and reserved space plus the two sides.
    chunk = "VP8X" + le(10, 4) + std::string(4, '\0') + le(width - 1, 3) + le(height - 1, 3);
  } else if (kind == "VP8L") {
    // Both sides less one are packed into one 32-bit number, the width in the low 14 bits and the
    // height in the next 14. 16384 is the largest side that fits, stored as 16383.
    chunk = "VP8L" + le(5, 4) + "\x2f" + le((width - 1) | (height - 1) << 14, 4);
  } else {
    // Here the sides are stored as they are, after a three-byte frame tag and the three-byte start
    // code. A side has 14 bits, so 16383 is the largest.
    chunk = "VP8 " + le(10, 4) + std::string("\x10\x02\x00\x9d\x01\x2a", 6) + le(width, 2) + le(height, 2);
  }
  // The RIFF length leaves out the first eight bytes and counts "WEBP" and the chunk: for VP8X
  // that is 4 + 18 = 22.
  return "RIFF" + le(static_cast<uint32_t>(4 + chunk.size()), 4) + "WEBP" + chunk;
}

// An icon file with one entry holding a PNG.
std::string icoWithPng(const std::string& png) {
  // The file header takes 6 bytes and its one entry 16, so the picture starts at offset 22. The
  // entry gives width and height as 0, which in this format stands for 256, so a 60000-pixel side
  // shows up in the PNG's own header alone.
  return std::string("\0\0\x01\0\x01\0", 6) + std::string("\0\0\0\0\x01\0\x20\0", 8) +
         le(static_cast<uint32_t>(png.size()), 4) + le(22, 4) + png;
}

TEST(ProjectFiles, AnImageTooLargeToShowIsRefusedInWords) {
  ServicesRig rig;
  struct Case {
    std::string name;
    std::string bytes;
    int64_t grow;  // the file's size on disk, 0 for the bytes alone
    std::string error;  // "" when the image is handed over
  };
  // Cases come in pairs around each bound. 10000 x 5000 is exactly 50,000,000 pixels and passes,
  // while one more row makes 50,010,000 and fails. 60000 x 60000 is 3,600,000,000, more than a
  // signed 32-bit integer holds, so the product needs a wider type. In fifty.png the pixels are
  // within bounds, so the file size has to be what refuses it.
  const std::vector<Case> cases{
      // 50 MB: under the files' own bound, far past what a picture in the panel needs.
      {"fifty.png", pngHeader(4000, 3000), 50'000'000,
       "image too large to preview: 50000000 bytes (at most 20971520)"},
      {"limit.png", pngHeader(100, 100), 20'971'520, ""},
      {"one-more.png", pngHeader(100, 100), 20'971'521, "image too large to preview: 20971521 bytes (at most 20971520)"},
      // A small file whose pixels would take gigabytes once drawn.
      {"bomb.png", pngHeader(60000, 60000), 0, "image too large to preview: 60000 x 60000 pixels (at most 50000000)"},
      {"wide.png", pngHeader(10000, 5000), 0, ""},
      {"wider.png", pngHeader(10000, 5001), 0, "image too large to preview: 10000 x 5001 pixels (at most 50000000)"},
      // The same for the other kinds the panel draws, whatever the file's name says.
      {"bomb.jpg", jpegHeader(60000, 60000), 0, "image too large to preview: 60000 x 60000 pixels (at most 50000000)"},
      {"progressive.jpg", jpegHeader(20000, 20000, '\xc2'), 0,
       "image too large to preview: 20000 x 20000 pixels (at most 50000000)"},
      {"photo.jpg", jpegHeader(4000, 3000), 0, ""},
      {"named.png", jpegHeader(10000, 5001), 0, "image too large to preview: 10000 x 5001 pixels (at most 50000000)"},
      {"extended.webp", webpHeader("VP8X", 16000, 16000), 0,
       "image too large to preview: 16000 x 16000 pixels (at most 50000000)"},
      {"lossless.webp", webpHeader("VP8L", 16384, 16384), 0,
       "image too large to preview: 16384 x 16384 pixels (at most 50000000)"},
      {"lossy.webp", webpHeader("VP8 ", 16383, 16383), 0,
       "image too large to preview: 16383 x 16383 pixels (at most 50000000)"},
      {"small.webp", webpHeader("VP8 ", 800, 600), 0, ""},
      {"bomb.ico", icoWithPng(pngHeader(60000, 60000)), 0,
       "image too large to preview: 60000 x 60000 pixels (at most 50000000)"},
      {"favicon.ico", icoWithPng(pngHeader(256, 256)), 0, ""},
  };
  for (const auto& c : cases) {
    rig.write(rig.in(c.name), c.bytes);
    // Growing the file adds zero bytes after the header, so the pixel size stays readable while
    // the size on disk reaches the bound under test.
    if (c.grow) {
      ASSERT_EQ(::truncate(rig.in(c.name).c_str(), c.grow), 0);
    }
    auto r = rig.call("ReadImageBase64", {c.name});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST(ProjectFiles, TheOpenerGetsTheFullPathAsItsOneArgument) {
  ServicesRig rig;
  const std::string record = rig.outer / "opened";
  const std::string opener = rig.outer / "opener";
  // The script records how many arguments it got and then each on its own line. It writes to a
  // second name and renames it, so the record is complete as soon as it exists; the wait below
  // relies on that.
  rig.write(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record + ".tmp' && mv '" + record + ".tmp' '" +
                        record + "'\n");
  ::chmod(opener.c_str(), 0755);
  rig.media().setOpener(opener);
  // A shell given this name would split it at the space, run what follows "&" and ";" and expand
  // "$(id)" and the backquotes. It must reach the opener unchanged.
  const std::string name = "a b&touch pwned;$(id)`x`.pdf";
  rig.write(rig.in(name), "%PDF");
  ASSERT_TRUE(rig.call("OpenWithOS", {name}));
  // The opener runs as a process of its own and may finish after the call has returned, so its
  // record is waited for.
  ASSERT_TRUE(solvaren::testing::eventually([&] { return std::filesystem::exists(record); }));
  EXPECT_EQ(ServicesRig::read(record), "1\n" + rig.in(name) + "\n");
  EXPECT_FALSE(std::filesystem::exists(rig.in("pwned")));

  // A program that cannot be started fails the call itself, so the page hears of it.
  rig.media().setOpener(rig.outer / "no-such-opener");
  auto r = rig.call("OpenWithOS", {name});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("start ")) << r.error().message;
}

// ---- viewer libraries ----

// The npm package file behind a CDN path "/npm/<name>@<version>/<file>".
std::string npmFile(std::string_view cdnPath) {
  std::string_view rest = util::trimPrefix(cdnPath, "/npm/");
  size_t at = rest.find('@'), slash = rest.find('/');
  return std::string(SOLVAREN_THIRD_PARTY_DIR) + "/cdn/node_modules/" + std::string(rest.substr(0, at)) +
         std::string(rest.substr(slash));
}

TEST(ViewerLibs, TheTableNamesThePublishedFilesAndTheirDigests) {
  std::vector<std::pair<std::string, std::string>> want = {
      {"three.min.js", "/npm/three@0.128.0/build/three.min.js"},
      {"STLLoader.js", "/npm/three@0.128.0/examples/js/loaders/STLLoader.js"},
      {"OBJLoader.js", "/npm/three@0.128.0/examples/js/loaders/OBJLoader.js"},
      {"dxf-parser.min.js", "/npm/dxf-parser@1.1.2/dist/dxf-parser.js"},
  };
  // Has to stop the test on a mismatch, because the loop indexes both lists with the same i; the
  // order of the table is checked along with its contents.
  ASSERT_EQ(viewerLibs().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& lib = viewerLibs()[i];
    EXPECT_EQ(lib.name, want[i].first);
    EXPECT_EQ(lib.cdnPath, want[i].second);
    auto data = util::readFile(npmFile(lib.cdnPath));
    ASSERT_TRUE(data) << npmFile(lib.cdnPath) << ": " << data.error().message;
    // The digest is worked out from the package's file, so changing a version in the table without
    // its digest, or the reverse, fails here.
    EXPECT_EQ(util::sha256Hex(*data), lib.sha256) << lib.name;
  }
}

// A script CDN on 127.0.0.1 serving the npm files, with optional changes per path.
struct Cdn {
  // httplib answers requests on threads of its own, so the handler reads both maps under this
  // lock. The tests fill them before install.
  std::mutex mu;
  std::map<std::string, std::string> altered;  // path → body served instead
  std::map<std::string, int> statuses;         // path → status served instead
  // The handler keeps a pointer to this object, so a Cdn must be declared before its rig and is
  // then destroyed after it. The route is added before the rig starts to serve.
  void install(ServicesRig& rig) {
    rig.site.srv.Get(R"(/npm/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      // A status set for a path wins over an altered body, and a path with neither gets the
      // package's file, or 404 if there is none.
      if (auto s = statuses.find(req.path); s != statuses.end()) {
        res.status = s->second;
        return;
      }
      if (auto a = altered.find(req.path); a != altered.end()) {
        res.set_content(a->second, "application/javascript");
        return;
      }
      auto data = util::readFile(npmFile(req.path));
      if (!data) {
        res.status = 404;
        return;
      }
      res.set_content(*data, "application/javascript");
    });
    rig.serve();
  }
};

TEST(ViewerLibs, DownloadedOnceCheckedAndCached) {
  Cdn cdn;
  ServicesRig rig;
  cdn.install(rig);
  const std::string libs = rig.store->Dir() + "/libs";
  for (const auto& lib : viewerLibs()) {
    std::string name(lib.name);
    auto text = rig.call("GetCachedLib", {name});
    ASSERT_TRUE(text) << name << ": " << text.error().message;
    EXPECT_EQ(text->get<std::string>(), util::readFile(npmFile(lib.cdnPath)).value()) << name;
    EXPECT_EQ(ServicesRig::read(libs + "/" + name), text->get<std::string>()) << name;
    EXPECT_EQ(modeOf(libs + "/" + name), 0644u) << name;
  }
  // The first round filled the cache, so a second one must leave the server's count where it is.
  int before = rig.site.requests.load();
  for (const auto& lib : viewerLibs()) ASSERT_TRUE(rig.call("GetCachedLib", {std::string(lib.name)}));
  EXPECT_EQ(rig.site.requests.load(), before) << "cached libraries are not fetched again";

  // A cache file of 100 bytes, or one that is not the library, is fetched again.
  for (std::string bad : {std::string(100, 'x'), std::string(5000, 'y')}) {
    rig.write(libs + "/STLLoader.js", bad);
    before = rig.site.requests.load();
    auto text = rig.call("GetCachedLib", {"STLLoader.js"});
    ASSERT_TRUE(text);
    // Exactly one request more: the bad file is neither handed to the page nor fetched over twice,
    // and the good text then takes its place on disk.
    EXPECT_EQ(rig.site.requests.load(), before + 1);
    EXPECT_EQ(ServicesRig::read(libs + "/STLLoader.js"), text->get<std::string>());
  }
}

TEST(ViewerLibs, FailuresCacheNothing) {
  Cdn cdn;
  ServicesRig rig;
  // The real library with one statement added at its end, served with status 200, so that the
  // digest is what tells it apart.
  cdn.altered["/npm/three@0.128.0/build/three.min.js"] =
      util::readFile(npmFile("/npm/three@0.128.0/build/three.min.js")).value() + "\n;window.__x=1;";
  cdn.statuses["/npm/three@0.128.0/examples/js/loaders/OBJLoader.js"] = 404;
  cdn.install(rig);
  const std::string libs = rig.store->Dir() + "/libs";

  auto altered = rig.call("GetCachedLib", {"three.min.js"});
  ASSERT_FALSE(altered);
  EXPECT_TRUE(altered.error().message.starts_with("integrity check failed for three.min.js")) << altered.error().message;
  EXPECT_FALSE(std::filesystem::exists(libs + "/three.min.js"));

  EXPECT_EQ(rig.call("GetCachedLib", {"OBJLoader.js"}).error().message, "download OBJLoader.js: HTTP 404");
  EXPECT_FALSE(std::filesystem::exists(libs + "/OBJLoader.js"));
  EXPECT_EQ(rig.call("GetCachedLib", {"x.js"}).error().message, "unknown lib: x.js");
  // The name is looked up in the table of libraries, so a path that climbs gets the same answer as
  // a name nobody knows.
  EXPECT_EQ(rig.call("GetCachedLib", {"../three.min.js"}).error().message, "unknown lib: ../three.min.js");

  // Only http and https addresses (plain http only to this machine) are fetched from.
  for (const char* base : {"file:///etc", "ftp://127.0.0.1", "http://cdn.example"}) {
    // STLLoader.js has not been fetched in this test, so no cached copy can answer in place of the
    // address.
    rig.media().setScriptCdn(base);
    auto r = rig.call("GetCachedLib", {"STLLoader.js"});
    ASSERT_FALSE(r) << base;
    EXPECT_TRUE(r.error().message.starts_with("download STLLoader.js: ")) << r.error().message;
  }
  // Plain http to this machine is an accepted address, so this failure comes from connecting to a
  // port where nothing is expected to listen.
  rig.media().setScriptCdn("http://127.0.0.1:1");
  auto refused = rig.call("GetCachedLib", {"STLLoader.js"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("download STLLoader.js: ")) << refused.error().message;
}

}  // namespace
}  // namespace solvaren::desktop
