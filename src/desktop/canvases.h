// Canvases: the page's whiteboards, one JSON file per canvas (<id>.json, indented by two spaces,
// mode 0644) in <active project>/generated-canvas. Element types and styles belong to the page
// and are stored as given. Ids name files, so an id that is not a plain file name is refused and
// no canvas operation reaches outside the canvas folder. Files are written atomically.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::desktop {

inline constexpr const char* kCanvasDir = "generated-canvas";

struct CanvasViewport {
  double X = 0;     // x
  double Y = 0;     // y
  double Zoom = 0;  // zoom
};

// Keys marked optional are left out when empty or zero.
struct CanvasElement {
  std::string ID;    // id
  std::string Type;  // type
  double X = 0;      // x
  double Y = 0;      // y
  double Width = 0;                    // width, optional
  double Height = 0;                   // height, optional
  std::string Content;                 // content, optional
  std::string From;                    // from, optional
  std::string To;                      // to, optional
  std::string Label;                   // label, optional
  util::Json Style;                    // style, optional: object of any JSON values
  std::vector<std::string> Children;   // children, optional
};

struct Canvas {
  std::string ID;        // id
  std::string Title;     // title
  int64_t CreatedAt = 0; // created_at: Unix seconds
  int64_t UpdatedAt = 0; // updated_at: Unix seconds
  CanvasViewport Viewport;              // viewport
  std::vector<CanvasElement> Elements;  // elements
};

struct CanvasSummary {
  std::string ID;         // id
  std::string Title;      // title
  int64_t UpdatedAt = 0;  // updated_at
  int64_t ElementCount = 0;  // element_count
};

util::OrderedJson toJson(const Canvas& c);
util::OrderedJson toJson(const CanvasSummary& s);
// Anything but an object is an error. Without `skipped` a member or element of the wrong kind
// is an error too (the page's argument); with it (a stored file) such a part is left out and
// noted there ("member <key>: <why>", "element at index <i>: <why>").
util::Result<Canvas> canvasFromJson(const util::Json& j, std::vector<std::string>* skipped = nullptr);
// The page's argument of SaveCanvas.
util::Status decodeArg(const util::Json& j, Canvas& out);

// The canvas operations over one canvas folder. Stored files are read leniently: parts that
// cannot be read are skipped with a log line, and a file that does not read back whole is kept
// aside before it is replaced (see store_files.h).
// A missing folder gives no list (nullopt) and no error; a file that cannot be read at all is
// left out of the list with a log line.
util::Result<std::optional<std::vector<CanvasSummary>>> listCanvases(const std::string& dir);
util::Result<Canvas> loadCanvas(const std::string& dir, const std::string& id);
// Gives the canvas an id when it has none and stamps its times by the clock; returns what was
// written.
util::Result<Canvas> saveCanvas(const std::string& dir, Canvas canvas, const util::Clock& clock = *util::Clock::real());
util::Status deleteCanvas(const std::string& dir, const std::string& id);
// The same over the canvas folder rel beneath root (the project): every file is reached beneath
// root's descriptor, links inside followed, one that leads out refused ("<path> leads outside the
// project, to <place>"); canvas files are read up to 64 MiB.
util::Result<std::optional<std::vector<CanvasSummary>>> listCanvases(const std::string& root, const std::string& rel);
util::Result<Canvas> loadCanvas(const std::string& root, const std::string& rel, const std::string& id);
util::Result<Canvas> saveCanvas(const std::string& root, const std::string& rel, Canvas canvas,
                                const util::Clock& clock);
util::Status deleteCanvas(const std::string& root, const std::string& rel, const std::string& id);

}  // namespace solvaren::desktop
