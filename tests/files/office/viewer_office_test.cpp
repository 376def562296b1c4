// The window's viewer over documents LibreOffice made, and LibreOffice over the program's own
// minimal documents: a project folder holding the converted files, reached through the bound
// methods as the page calls them.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/app.h"
#include "desktop/project_manager.h"
#include "desktop/store.h"
#include "files/office/sources.h"
#include "files/registry.h"
#include "platform/window/call_pool.h"
#include "support/scratch.h"

namespace solvaren::desktop {
namespace {

using namespace testing::office;
using util::Json;

// An App whose active project is a copy of the converted files.
struct OfficeProject {
  // The scratch copy keeps the tests' work in the project away from the converted files that other
  // tests read. The steps build on each other: files, store, manager, active project, then the app
  // over the same store and manager.
  OfficeProject() {
    std::filesystem::copy(fixtureDir() + "/out", project.path, std::filesystem::copy_options::recursive);
    auto store = std::make_shared<Store>(state.path);
    pm = NewProjectManager(store);
    // The project must be active before the calls are made: the tests pass bare names such as
    // book.xlsx, which are looked up in the active project.
    EXPECT_TRUE(pm->SetActive(pm->AddExisting("office", project.path).value().ID));
    AppDeps d;
    d.store = store;
    d.pm = pm;
    app = NewApp(std::move(d));
  }
  // Goes through a CallTable built over the app's binding instead of calling the App directly. The
  // table answers with JSON text, which is parsed back here; a failed call passes its error on, so
  // a test can compare the message.
  util::Result<Json> call(const std::string& method, Json args) {
    platform::CallTable table({app->Binding()});
    auto r = table.call(method, args);
    if (!r) return util::fail(r.error());
    return util::parseJson(*r);
  }
  // Members are destroyed in reverse order, so the app and the manager are gone before the scratch
  // folders they were given.
  testing::ScratchHome home;
  testing::ScratchDir project, state;
  std::shared_ptr<ProjectManager> pm;
  std::unique_ptr<App> app;
};

TEST(ViewerOffice, AnImageOnlyPdfHasNoTextForThePrompt) {
  OfficeProject p;
  auto r = p.call("AddFileToContext", Json::array({"empty.pdf"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not extract text from this PDF (it may be image-based or encrypted)");
  // The same call on a PDF with text shows that the failure above comes from the empty page and
  // not from the call or the folder.
  auto lines = p.call("AddFileToContext", Json::array({"lines.pdf"}));
  ASSERT_TRUE(lines) << lines.error().message;
  EXPECT_TRUE(lines->get<std::string>().starts_with("[File: lines.pdf]\n")) << *lines;
  EXPECT_NE(lines->get<std::string>().find(kLetterLines[2]), std::string::npos);
}

TEST(ViewerOffice, SheetsOfALibreOfficeWorkbookThroughTheBridge) {
  OfficeProject p;
  auto second = p.call("PreviewFileSheet", Json::array({"book.xlsx", "Second"}));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["active_sheet"], "Second");
  EXPECT_EQ((*second)["content"], "Only here\n");
  EXPECT_EQ((*second)["sheets"], Json(kBookSheets));
  // Sheet names are matched by exact case: SECOND names no sheet, and the answer falls back to the
  // first one, Budget, without an error.
  auto first = p.call("PreviewFileSheet", Json::array({"book.xlsx", "SECOND"}));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["active_sheet"], "Budget");
  EXPECT_EQ(p.call("GetFileHandlerKind", Json::array({"deck12.pptx"})).value(), "pptx");
}

TEST(ViewerOffice, LibreOfficeOpensTheMinimalDocuments) {
  auto reg = files::NewRegistry();
  const std::pair<const char*, const char*> cases[] = {
      {"new-doc.pdf", "New Document"},
      {"new-book.pdf", "Column A"},
      {"new-deck.pdf", "New Presentation"},
  };
  // Each PDF was made from one of the program's own minimal documents, so finding its text shows
  // that LibreOffice could open the source.
  for (auto [pdf, text] : cases) {
    SCOPED_TRACE(pdf);
    auto r = reg->ExtractText(converted(pdf));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Error, "");
    EXPECT_NE(r->Text.find(text), std::string::npos) << r->Text;
  }
  auto book = reg->ExtractText(converted("new-book.pdf")).value().Text;
  // Offsets in the text stand for reading order: the header cells come out from left to right.
  EXPECT_LT(book.find("Column A"), book.find("Column B"));
  EXPECT_LT(book.find("Column B"), book.find("Column C"));
}

}  // namespace
}  // namespace solvaren::desktop
