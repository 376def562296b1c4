/*
 * Checks how canvases are saved, listed, loaded and deleted as JSON files in a project's
 * generated-canvas folder. Tests go in by three routes: the free functions, which expose the
 * stored canvas or a decoding error; the canvas service of a started App; and the call table the
 * page uses. Many write files straight into the folder first, to see how the service treats
 * content it did not produce. Stored files are read leniently, with bad parts skipped and logged,
 * while arguments from the page are refused if any part has the wrong kind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>

#include "chat_fixture.h"
#include "desktop/canvases.h"
#include "platform/window/call_pool.h"
#include "util/files.h"
#include "util/log.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::ChatRig;
using util::Json;

// Adds an active project to the chat rig, since the canvas calls fail without one. The project is
// created and made active before start().
struct CanvasRig : ChatRig {
  CanvasRig() {
    project = pm->Create("Board").value();
    EXPECT_TRUE(pm->SetActive(project.ID));
    start();
    // Must name the same folder the service uses, because tests plant and inspect files there
    // directly. It is not created here, so a new rig also covers the case of a missing folder.
    canvasDir = project.Path + "/generated-canvas";
  }
  Project project;
  std::string canvasDir;
};

TEST(Canvas, NoActiveProject) {
  // Uses the plain ChatRig, which has no active project. All four calls must report that, whatever
  // id or canvas they are given.
  ChatRig rig;
  rig.start();
  EXPECT_EQ(rig.canvases().ListCanvases().error().message, "no active project");
  EXPECT_EQ(rig.canvases().LoadCanvas("a").error().message, "no active project");
  EXPECT_EQ(rig.canvases().SaveCanvas(Canvas{}).error().message, "no active project");
  EXPECT_EQ(rig.canvases().DeleteCanvas("a").error().message, "no active project");
}

TEST(Canvas, SaveMakesAnIdStampsTimesAndWritesTheFile) {
  CanvasRig rig;
  // The result has two layers: the call succeeds, and the optional inside it is empty. A missing
  // folder is thus no error, yet differs from an empty list.
  EXPECT_FALSE(rig.canvases().ListCanvases().value().has_value()) << "no folder: null list";

  Canvas c;
  c.Title = "Roadmap Q3";
  c.Viewport = {1.5, -2, 1};
  CanvasElement note;
  note.ID = "n1";
  note.Type = "note";
  note.X = 10;
  note.Y = 20;
  note.Content = "<b>hi</b>";
  note.Style = Json{{"color", "#fff"}, {"bold", true}};
  CanvasElement arrow;
  arrow.ID = "a1";
  arrow.Type = "arrow";
  arrow.From = "n1";
  arrow.To = "n2";
  c.Elements = {note, arrow};
  // saveCanvas() returns the canvas as it was stored, which is how the test learns the generated
  // id and the times.
  auto saved = saveCanvas(rig.canvasDir, c).value();
  // The title is lower-cased and its space becomes a dash, so "Roadmap Q3" gives "roadmap-q3",
  // followed by an underscore and 13 digits.
  EXPECT_TRUE(std::regex_match(saved.ID, std::regex("^roadmap-q3_[0-9]{13}$"))) << saved.ID;
  // A lower bound is enough here, since the time is not faked and the exact value is unknown.
  EXPECT_GT(saved.CreatedAt, 1700000000);
  EXPECT_EQ(saved.UpdatedAt, saved.CreatedAt);

  const std::string file = rig.canvasDir + "/" + saved.ID + ".json";
  auto text = util::readFile(file).value();
  // The ordered parser keeps the keys as they stand in the file, so the next check can demand that
  // "id" was written first.
  auto j = util::parseOrderedJson(text).value();
  EXPECT_EQ(j.begin().key(), "id");
  // The arrow set neither position nor content. Its x and y are still written, as 0.0, while the
  // empty content and style have no key at all.
  EXPECT_EQ(util::dumpJson(j["elements"][1]), R"({"id":"a1","type":"arrow","x":0.0,"y":0.0,"from":"n1","to":"n2"})")
      << "empty optional keys are left out";
  EXPECT_EQ(j["elements"][0]["style"]["bold"], true);
  EXPECT_TRUE(text.find("\n  \"title\": \"Roadmap Q3\"") != std::string::npos) << "indented by two spaces";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto loaded = rig.canvases().LoadCanvas(saved.ID).value();
  EXPECT_EQ(loaded.Title, "Roadmap Q3");
  EXPECT_EQ(loaded.Elements.at(0).Content, "<b>hi</b>");
  EXPECT_EQ(loaded.Viewport.X, 1.5);

  // No character of "!!!" can be used in an id, so the part before the underscore falls back to
  // "canvas".
  Canvas untitled;
  untitled.Title = "!!!";
  EXPECT_TRUE(std::regex_match(saveCanvas(rig.canvasDir, untitled).value().ID, std::regex("^canvas_[0-9]+$")));
}

TEST(Canvas, ASecondSaveKeepsCreatedAt) {
  CanvasRig rig;
  Canvas c;
  // A canvas that arrives with an id and a creation time keeps both. The stale UpdatedAt of 1000
  // is replaced by the time of the save.
  c.ID = "keep";
  c.CreatedAt = 1000;
  c.UpdatedAt = 1000;
  auto s = saveCanvas(rig.canvasDir, c).value();
  EXPECT_EQ(s.CreatedAt, 1000);
  EXPECT_GT(s.UpdatedAt, 1700000000);
}

TEST(Canvas, ListSkipsWhatIsNoCanvasFile) {
  CanvasRig rig;
  // A folder is skipped even when its name ends in .json, and the ending is matched by case, so
  // notes.JSON is skipped too. The half-written broken.json is left out without failing the whole
  // list.
  ASSERT_TRUE(util::mkdirAll(rig.canvasDir + "/sub.json"));
  ASSERT_TRUE(util::atomicWrite(rig.canvasDir + "/notes.JSON", R"({"id":"upper"})"));
  ASSERT_TRUE(util::atomicWrite(rig.canvasDir + "/broken.json", "{"));
  ASSERT_TRUE(util::atomicWrite(rig.canvasDir + "/b.json", R"({"id":"inner-b","title":"B","updated_at":9,"elements":[{"id":"e"}]})"));
  ASSERT_TRUE(util::atomicWrite(rig.canvasDir + "/a.json", R"({"id":"a","title":"A","updated_at":3})"));
  auto list = rig.canvases().ListCanvases().value().value();
  ASSERT_EQ(list.size(), 2u);
  // a.json was written after b.json but is listed first, so the order does not follow the order of
  // writing.
  EXPECT_EQ(list[0].ID, "a");
  EXPECT_EQ(list[1].ID, "inner-b") << "listed under the id the file holds";
  EXPECT_EQ(list[1].ElementCount, 1);
  // A summary carries the number of elements instead of the elements themselves.
  EXPECT_EQ(util::dumpJson(toJson(list[1])), R"({"id":"inner-b","title":"B","updated_at":9,"element_count":1})");
}

// A stored canvas with one part that cannot be read loads without that part (logged), is still
// listed, and is kept aside when the page saves over it; a file that cannot be read at all is left
// out of the list with a log line and kept aside too.
TEST(Canvas, PartsThatCannotBeReadAreSkippedAndTheFileKeptWhenReplaced) {
  CanvasRig rig;
  // Three faults are planted: e2 has text for x, the third element is a bare number, and zoom is
  // text. Everything around them is valid and must survive.
  const std::string stored = R"({"id":"plan","title":"Plan","created_at":10,"updated_at":20,
    "viewport":{"x":1,"y":2,"zoom":"big"},
    "elements":[{"id":"e1","type":"note","x":1,"y":2},{"id":"e2","x":"left"},7,{"id":"e4","type":"box","x":3,"y":4}]})";
  ASSERT_TRUE(util::mkdirAll(rig.canvasDir));
  ASSERT_TRUE(util::atomicWrite(rig.canvasDir + "/plan.json", stored));
  ASSERT_TRUE(util::atomicWrite(rig.canvasDir + "/broken.json", "{\"id\":"));
  util::LogCapture log;
  auto c = rig.canvases().LoadCanvas("plan");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  // Of four stored elements two remain, in their old order. An element is dropped as a whole,
  // whereas the viewport loses just its bad member: x stays 1 and zoom becomes 0.
  ASSERT_EQ(c->Elements.size(), 2u);
  EXPECT_EQ(c->Elements[0].ID, "e1");
  EXPECT_EQ(c->Elements[1].ID, "e4");
  EXPECT_EQ(c->Viewport.X, 1);
  EXPECT_EQ(c->Viewport.Zoom, 0);
  const std::string path = rig.canvasDir + "/plan.json";
  EXPECT_TRUE(log.contains("[desktop] " + path + ": skipped element at index 1: cannot decode x: want number, got string"))
      << log.text();
  EXPECT_TRUE(log.contains("[desktop] " + path + ": skipped element at index 2: cannot decode canvas element: want object, got number"))
      << log.text();
  EXPECT_TRUE(log.contains("[desktop] " + path + ": skipped member viewport.zoom: cannot decode zoom: want number, got string"))
      << log.text();

  auto list = rig.canvases().ListCanvases().value().value();
  ASSERT_EQ(list.size(), 1u);
  // The count is of the elements that can be read, 2, and not of the 4 entries in the file, so the
  // list agrees with LoadCanvas().
  EXPECT_EQ(list[0].ElementCount, 2);
  EXPECT_TRUE(log.contains("[desktop] " + rig.canvasDir + "/broken.json: left out of the canvas list: ")) << log.text();

  // Saving the shortened canvas would lose the skipped parts for good, which is why the old file
  // has to be kept aside first.
  ASSERT_TRUE(rig.canvases().SaveCanvas(*c));
  Canvas other;
  other.ID = "broken";
  ASSERT_TRUE(rig.canvases().SaveCanvas(other));
  std::map<std::string, std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(rig.canvasDir)) {
    std::string name = e.path().filename().string();
    // A kept file is named after the original plus ".unreadable-" and a suffix. Cutting that off
    // gives the original name as key, so the comparison below does not depend on the suffix.
    if (name.find(".unreadable-") != std::string::npos) kept[name.substr(0, name.find(".unreadable-"))] = util::readFile(e.path().string()).value();
  }
  // The contents must equal the planted text exactly. A copy written again from the parsed canvas
  // would fail here.
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"plan.json", stored}, {"broken.json", "{\"id\":"}}));
}

// The page's own argument stays strict: a part of the wrong kind is a clear error, nothing saved.
TEST(Canvas, APageArgumentOfTheWrongKindIsRefused) {
  Canvas out;
  // The same bad x that loading a file would skip makes this call fail. The message names the
  // innermost field, x, and not the element or its index.
  auto st = decodeArg(Json{{"id", "x"}, {"elements", Json::array({Json{{"x", "left"}}})}}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "cannot decode x: want number, got string");
}

TEST(Canvas, IdsThatAreNoPlainFileNameAreRefused) {
  CanvasRig rig;
  // Lies one level above the canvas folder, exactly where "../secret" plus ".json" would lead.
  ASSERT_TRUE(util::atomicWrite(rig.project.Path + "/secret.json", R"({"id":"secret"})"));
  // The last id is built with an explicit length of 3. Without it the text would end at the zero
  // byte and become "a", which is a valid id.
  for (const std::string& bad : std::vector<std::string>{"../secret", "..", ".", "a/b", "/etc/passwd", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(rig.canvases().LoadCanvas(bad)) << bad;
    EXPECT_FALSE(rig.canvases().DeleteCanvas(bad)) << bad;
    Canvas c;
    c.ID = bad;
    auto st = rig.canvases().SaveCanvas(c);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().message.starts_with("invalid canvas id: ")) << st.error().message;
  }
  // The file must still be there after DeleteCanvas("../secret"), so the refusal has to come
  // before the file system is touched.
  EXPECT_TRUE(util::fileExists(rig.project.Path + "/secret.json"));
  EXPECT_FALSE(util::fileExists(rig.project.Path + "/secret.json.json"));
}

TEST(Canvas, DeleteAndErrorsFromTheFileSystem) {
  CanvasRig rig;
  auto missing = rig.canvases().DeleteCanvas("nothing");
  ASSERT_FALSE(missing);
  // The message joins the operation, the full path and the system's own text for a missing file.
  // Deleting an unknown canvas is an error, not a silent success.
  EXPECT_EQ(missing.error().message, "remove " + rig.canvasDir + "/nothing.json: No such file or directory");
  Canvas c;
  c.ID = "gone";
  ASSERT_TRUE(rig.canvases().SaveCanvas(c));
  ASSERT_TRUE(rig.canvases().DeleteCanvas("gone"));
  EXPECT_FALSE(rig.canvases().LoadCanvas("gone"));
  // Valid JSON, but an array. Skipping bad parts needs an object to start from, so loading fails
  // instead of giving an empty canvas.
  ASSERT_TRUE(util::atomicWrite(rig.canvasDir + "/bad.json", "[1,2]"));
  EXPECT_FALSE(rig.canvases().LoadCanvas("bad"));
}

TEST(Canvas, ThePageSavesThroughTheBinding) {
  CanvasRig rig;
  platform::CallTable table({rig.app->Binding()});
  // Sends what the page would: whole numbers where coordinates may be fractions, and a zero
  // creation time. The id is given, so the canvas can be loaded again as "p1".
  auto r = table.call("SaveCanvas", Json::array({Json{{"id", "p1"},
                                                      {"title", "Page"},
                                                      {"created_at", 0},
                                                      {"viewport", {{"x", 0}, {"y", 0}, {"zoom", 1}}},
                                                      {"elements", Json::array({{{"id", "e1"}, {"type", "rect"}, {"x", 5.5}, {"y", 1}, {"children", {"e2"}}}})}}}));
  ASSERT_TRUE(r) << r.error().message;
  // The table answers with JSON text, which has to be parsed before its fields can be compared.
  auto loaded = util::parseJson(table.call("LoadCanvas", Json::array({"p1"})).value()).value();
  EXPECT_EQ(loaded["elements"][0]["x"], 5.5);
  EXPECT_EQ(loaded["elements"][0]["children"], Json::array({"e2"}));
  auto list = util::parseJson(table.call("ListCanvases", Json::array()).value()).value();
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(table.call("SaveCanvas", Json::array({Json{{"elements", "nope"}}})).error().message,
            "SaveCanvas: argument 1: cannot decode elements: want array, got string");
}

}  // namespace
}  // namespace solvaren::desktop
