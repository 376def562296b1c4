/*
 * Converts canvases between JSON and structs and stores each one as a JSON file named after its id
 * in a folder beneath a project root. Reading has two modes: a page argument is strict, so one
 * wrong part refuses the whole canvas, while a stored file is read leniently and its wrong parts
 * are skipped. Before a save replaces a file, that file goes through the same lenient reader, and
 * it is set aside if it does not read back whole. The overloads taking one dir split it and call
 * the forms taking root and rel, which do the file work.
 */
#include "desktop/canvases.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "desktop/project_manager.h"
#include "desktop/store_files.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/place.h"
#include "util/walk.h"

namespace solvaren::desktop {

namespace {

// Only builds the failure; the caller has already found the kind wrong. A string under "x" gives
// "cannot decode x: want number, got string".
util::Status want(const char* what, const char* key, const util::Json& v) {
  return util::failf("cannot decode {}: want {}, got {}", key, what, v.type_name());
}

// Readers of one optional key: absent or null keeps the zero value.
util::Status readStr(const util::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return util::ok();
  if (!it->is_string()) return want("string", key, *it);
  out = it->get<std::string>();
  return util::ok();
}

util::Status readNum(const util::Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return util::ok();
  if (!it->is_number()) return want("number", key, *it);
  out = it->get<double>();
  return util::ok();
}

util::Status readInt(const util::Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return util::ok();
  // The page's numbers are doubles; a whole one in range is an integer (1e300 is not).
  if (auto v = util::jsonToInt64(*it)) {
    out = *v;
    return util::ok();
  }
  // A number can end up here too: 1e300 is reported as "want integer, got number".
  return want("integer", key, *it);
}

util::Result<CanvasElement> elementFromJson(const util::Json& j) {
  if (!j.is_object()) return util::failf("cannot decode canvas element: want object, got {}", j.type_name());
  CanvasElement e;
  // All ten readers run while the list is built, before the loop looks at any result; the error
  // returned is the first in list order.
  for (auto st : {readStr(j, "id", e.ID), readStr(j, "type", e.Type), readNum(j, "x", e.X), readNum(j, "y", e.Y),
                  readNum(j, "width", e.Width), readNum(j, "height", e.Height), readStr(j, "content", e.Content),
                  readStr(j, "from", e.From), readStr(j, "to", e.To), readStr(j, "label", e.Label)})
    if (!st) return util::fail(st.error());
  if (auto it = j.find("style"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return util::fail(want("object", "style", *it).error());
    e.Style = *it;
  }
  if (auto it = j.find("children"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return util::fail(want("array", "children", *it).error());
    for (const auto& c : *it) {
      if (!c.is_string()) return util::fail(want("string", "children", c).error());
      e.Children.push_back(c.get<std::string>());
    }
  }
  return e;
}

// Sizes of 0 and empty texts are left out, because the readers leave an absent key at its zero
// value anyway. Positions are written even when 0.
util::OrderedJson toJson(const CanvasElement& e) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = e.ID;
  j["type"] = e.Type;
  j["x"] = e.X;
  j["y"] = e.Y;
  if (e.Width != 0) j["width"] = e.Width;
  if (e.Height != 0) j["height"] = e.Height;
  if (!e.Content.empty()) j["content"] = e.Content;
  if (!e.From.empty()) j["from"] = e.From;
  if (!e.To.empty()) j["to"] = e.To;
  if (!e.Label.empty()) j["label"] = e.Label;
  // An empty style object is dropped as well, so it reads back as no style.
  if (e.Style.is_object() && !e.Style.empty()) j["style"] = util::OrderedJson(e.Style);
  if (!e.Children.empty()) j["children"] = e.Children;
  return j;
}

// Ids become file names: only a plain name of the canvas folder is accepted.
util::Status checkCanvasID(const std::string& id) {
  // The id gets ".json" appended and is joined to the folder, so a separator would let it name a
  // file elsewhere. "a/b" is refused, while "a..b" passes as a plain name. An empty id passes too;
  // saveCanvas fills one in before it checks.
  if (id == "." || id == ".." || id.find('/') != std::string::npos || id.find('\\') != std::string::npos ||
      id.find('\0') != std::string::npos)
    return util::failf("invalid canvas id: {}", util::quote(id));
  return util::ok();
}


}  // namespace

// Viewport and elements are written even when zero or empty, unlike the optional parts of an
// element.
util::OrderedJson toJson(const Canvas& c) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = c.ID;
  j["title"] = c.Title;
  j["created_at"] = c.CreatedAt;
  j["updated_at"] = c.UpdatedAt;
  j["viewport"] = util::OrderedJson{{"x", c.Viewport.X}, {"y", c.Viewport.Y}, {"zoom", c.Viewport.Zoom}};
  util::OrderedJson els = util::OrderedJson::array();
  for (const auto& e : c.Elements) els.push_back(toJson(e));
  j["elements"] = std::move(els);
  return j;
}

util::OrderedJson toJson(const CanvasSummary& s) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = s.ID;
  j["title"] = s.Title;
  j["updated_at"] = s.UpdatedAt;
  j["element_count"] = s.ElementCount;
  return j;
}

// When skipped is null, the first wrong part ends the read. Otherwise each wrong part adds a note
// to the list and reading goes on. A root that is not an object fails in both modes, since nothing
// could be kept from it.
util::Result<Canvas> canvasFromJson(const util::Json& j, std::vector<std::string>* skipped) {
  if (!j.is_object()) return util::failf("cannot decode canvas: want object, got {}", j.type_name());
  // A part of the wrong kind fails the whole canvas, or, for a stored file, is left out.
  auto part = [&](util::Status st, const std::string& where) -> util::Status {
    if (st || !skipped) return st;
    skipped->push_back(where + ": " + st.error().message);
    return util::ok();
  };
  Canvas c;
  // The readers fill c while this list is built. Each writes its target only on success, so a
  // skipped member keeps its initial value.
  for (auto [st, key] : {std::pair{readStr(j, "id", c.ID), "id"}, std::pair{readStr(j, "title", c.Title), "title"},
                         std::pair{readInt(j, "created_at", c.CreatedAt), "created_at"},
                         std::pair{readInt(j, "updated_at", c.UpdatedAt), "updated_at"}})
    if (auto p = part(st, std::string("member ") + key); !p) return util::fail(p.error());
  if (auto it = j.find("viewport"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      if (auto p = part(want("object", "viewport", *it), "member viewport"); !p) return util::fail(p.error());
    } else {
      for (auto [st, key] : {std::pair{readNum(*it, "x", c.Viewport.X), "viewport.x"},
                             std::pair{readNum(*it, "y", c.Viewport.Y), "viewport.y"},
                             std::pair{readNum(*it, "zoom", c.Viewport.Zoom), "viewport.zoom"}})
        if (auto p = part(st, std::string("member ") + key); !p) return util::fail(p.error());
    }
  }
  if (auto it = j.find("elements"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      if (auto p = part(want("array", "elements", *it), "member elements"); !p) return util::fail(p.error());
    } else {
      for (size_t i = 0; i < it->size(); ++i) {
        // An element is kept or dropped as a whole: one wrong width loses that element, not just
        // the key. For stored elements [A, 5, B] the result is A and B, with a note for "element
        // at index 1"; the index counts positions in the stored array.
        auto el = elementFromJson((*it)[i]);
        if (!el) {
          if (auto p = part(util::fail(el.error()), fmt::format("element at index {}", i)); !p) return util::fail(p.error());
          continue;
        }
        c.Elements.push_back(std::move(*el));
      }
    }
  }
  return c;
}

namespace {

// The largest canvas file read; a larger one is left out of the list and kept aside before it
// is replaced.
constexpr size_t kMaxCanvasBytes = size_t{64} << 20;

// A stored canvas file: parts that cannot be read are skipped, each with a log line.
util::Result<Canvas> parseStored(const std::string& label, const util::Result<std::string>& data) {
  // A failed read, text that is not JSON and a root that is not an object still fail here; only
  // parts inside the canvas can be skipped. The label serves the log line alone.
  if (!data) return util::fail(data.error());
  auto j = util::parseJson(*data);
  if (!j) return util::fail(j.error());
  Skipped skipped;
  auto c = canvasFromJson(*j, &skipped);
  if (c) logSkipped(label, skipped);
  return c;
}

// The canvas folder rel beneath root and the files in it.
std::string inFolder(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// Runs the lenient read for its notes and drops the canvas, so saveCanvas judges a present file by
// the same rules that loading uses.
util::Result<Skipped> checkStored(const util::Json& j) {
  Skipped skipped;
  auto c = canvasFromJson(j, &skipped);
  if (!c) return util::fail(c.error());
  return skipped;
}

}  // namespace

util::Status decodeArg(const util::Json& j, Canvas& out) {
  // Leaving out the skip list makes this read strict. Since out is assigned only after the whole
  // canvas was read, a failure leaves it untouched.
  auto c = canvasFromJson(j);
  if (!c) return util::fail(c.error());
  out = std::move(*c);
  return util::ok();
}

// The canvas folder dir is the folder rel of its parent.
util::Result<std::optional<std::vector<CanvasSummary>>> listCanvases(const std::string& dir) {
  // A dir of "/p/drawings" becomes root "/p" and rel "drawings".
  return listCanvases(util::dirName(dir), util::baseName(dir));
}

util::Result<Canvas> loadCanvas(const std::string& dir, const std::string& id) {
  return loadCanvas(util::dirName(dir), util::baseName(dir), id);
}

util::Result<Canvas> saveCanvas(const std::string& dir, Canvas canvas, const util::Clock& clock) {
  return saveCanvas(util::dirName(dir), util::baseName(dir), std::move(canvas), clock);
}

util::Status deleteCanvas(const std::string& dir, const std::string& id) {
  return deleteCanvas(util::dirName(dir), util::baseName(dir), id);
}

util::Result<std::optional<std::vector<CanvasSummary>>> listCanvases(const std::string& root, const std::string& rel) {
  util::WalkOptions beneath;
  beneath.beneath = root;
  util::DirListing listing = util::listDir(rel.empty() ? "." : rel, beneath);
  // A listing that reports an error but still has entries is used as far as it got; only an error
  // with no entries ends the call. A missing folder then gives an empty optional, which differs
  // from the empty list of a folder without canvases.
  if (!listing.ok() && listing.entries.empty()) {
    if (listing.err == ENOENT) return std::optional<std::vector<CanvasSummary>>{};
    if (listing.err == EXDEV) {
      // The path is resolved again only for its error, which replaces the bare errno text. If it
      // resolves this time, the general message below is used.
      auto place = util::resolveBeneath(root, rel, util::FinalLink::Follow);
      if (!place) return util::fail(place.error());
    }
    return util::failf("open {}: {}", util::joinPath(root, rel), util::errnoText(listing.err));
  }
  std::vector<CanvasSummary> out;
  for (const auto& e : listing.entries) {
    const std::string& name = e.name;
    auto dot = name.rfind('.');
    // The comparison starts at the last dot, so "a.v2.json" is taken and "a.json.bak" is not.
    if (dot == std::string::npos || name.substr(dot) != ".json") continue;
    if (e.isDir) continue;
    const std::string path = inFolder(rel, name);
    auto c = parseStored(util::joinPath(root, path), util::readBeneath(root, path, kMaxCanvasBytes));
    // One unreadable file must not hide the other canvases, so it is logged and passed over.
    if (!c) {
      util::logf("[desktop] {}: left out of the canvas list: {}", util::joinPath(root, path), c.error().message);
      continue;
    }
    // The id is the one stored inside the file, not the file name. The count covers only elements
    // that could be read: three stored with one skipped gives 2.
    out.push_back({c->ID, c->Title, c->UpdatedAt, static_cast<int64_t>(c->Elements.size())});
  }
  return std::optional<std::vector<CanvasSummary>>(std::move(out));
}

util::Result<Canvas> loadCanvas(const std::string& root, const std::string& rel, const std::string& id) {
  // This has to come before the path is built, since the id goes into it unchanged.
  if (auto st = checkCanvasID(id); !st) return util::fail(st.error());
  const std::string path = inFolder(rel, id + ".json");
  return parseStored(util::joinPath(root, path), util::readBeneath(root, path, kMaxCanvasBytes));
}

// Works on its own copy and returns it as written, which is how a caller learns a generated id. A
// failure in the folder, id or set-aside step returns before the new content is written.
util::Result<Canvas> saveCanvas(const std::string& root, const std::string& rel, Canvas canvas,
                                const util::Clock& clock) {
  const util::WallTime now = clock.now();
  if (!rel.empty())
    if (auto st = util::makeFoldersBeneath(root, rel, util::kDirMode); !st) return util::fail(st.error());
  if (canvas.ID.empty()) {
    std::string slug = slugify(canvas.Title);
    // At 1700000000.123 seconds, a title without a usable slug gives "canvas_1700000000123". The
    // same clock reading sets the times below, here 1700000000.
    canvas.ID = (slug.empty() ? std::string("canvas") : slug) + "_" + std::to_string(util::unixMillis(now));
  }
  if (auto st = checkCanvasID(canvas.ID); !st) return util::fail(st.error());
  // A creation time of 0 counts as not set; any other value from the caller is kept. The update
  // time is replaced whatever the caller sent.
  if (canvas.CreatedAt == 0) canvas.CreatedAt = util::unixSeconds(now);
  canvas.UpdatedAt = util::unixSeconds(now);
  const std::string path = inFolder(rel, canvas.ID + ".json");
  // A present file that does not read back whole is kept aside before it is replaced.
  if (std::string why = whyNotWhole(util::readBeneath(root, path, kMaxCanvasBytes), checkStored); !why.empty()) {
    std::string leaf, place;
    auto folder = util::openParentBeneath(root, path, util::FinalLink::Follow, leaf, &place);
    if (!folder) return util::fail(folder.error());
    auto kept = keepAsideAt(folder->get(), util::dirName(place), leaf, why, clock);
    // Without a kept copy the save stops, because writing on would destroy the parts that could
    // not be read.
    if (!kept) return util::fail(kept.error());
  }
  if (auto st = util::writeBeneath(root, path, util::dumpJsonIndented(toJson(canvas)), util::kFileMode); !st)
    return util::fail(st.error());
  return canvas;
}

util::Status deleteCanvas(const std::string& root, const std::string& rel, const std::string& id) {
  if (auto st = checkCanvasID(id); !st) return st;
  const std::string path = inFolder(rel, id + ".json");
  std::string leaf;
  auto folder = util::openParentBeneath(root, path, util::FinalLink::Entry, leaf);
  // A missing parent folder gets the same form of message as a failed removal below, so the caller
  // need not tell the two apart.
  if (!folder && folder.error().is(util::ErrorCode::NotFound))
    return util::failf("remove {}: {}", util::joinPath(root, path), std::strerror(ENOENT));
  if (!folder) return util::fail(folder.error());
  if (auto removed = util::removeEntryAt(folder->get(), leaf); !removed)
    return util::failf("remove {}: {}", util::joinPath(root, path), std::strerror(removed.error()));
  return util::ok();
}

}  // namespace solvaren::desktop
