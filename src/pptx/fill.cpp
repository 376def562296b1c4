/*
 * Builds a new presentation from a template package and a JSON content file, editing the slide XML
 * as text instead of parsing it into a tree. Fill drives the work: parseFillContent reads the
 * requested slides, readTemplate loads the zip entries, and replaceTextInShape edits a copy of
 * each chosen slide. The number of slides written then goes to the three rebuild functions, whose
 * part names and relationship ids must agree with each other and with the names Fill gives the
 * slides. A missing slide or an unmatched replacement becomes a warning, while bad content or a
 * failed write ends with an error.
 */
#include "pptx/fill.h"

#include <unordered_map>

#include <fmt/format.h>

#include "files/zip.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/json.h"
#include "util/log.h"
#include "util/regex.h"
#include "util/strings.h"

namespace solvaren::pptx {

namespace {

constexpr std::string_view kSlidesFolder = "ppt/slides/";
constexpr std::string_view kPresentation = "ppt/presentation.xml";
constexpr std::string_view kPresentationRels = "ppt/_rels/presentation.xml.rels";
constexpr std::string_view kContentTypes = "[Content_Types].xml";
constexpr std::string_view kSlideRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";
constexpr std::string_view kSlideContentType = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";

// Linear-time patterns (RE2): a slide XML of any size never recurses.
const util::Regex& shapeRe() {
  // (?s) lets the dot cross line breaks, and the lazy .*? stops at the first closing tag, so two
  // neighbouring shapes give two matches, not one that spans both.
  static const util::Regex re = util::Regex::must("(?s)<p:sp>.*?</p:sp>");
  return re;
}
const util::Regex& runRe() {
  // replaceTextInShape cuts the text out by the fixed lengths of these two tags, so a change to
  // this pattern needs a change there too.
  static const util::Regex re = util::Regex::must("<a:t>([^<]*)</a:t>");
  return re;
}
const util::Regex& slideIdListRe() {
  static const util::Regex re = util::Regex::must("(?s)<p:sldIdLst>.*?</p:sldIdLst>");
  return re;
}
const util::Regex& slideRelRe() {
  // [^>]* keeps a match inside one tag. Only targets of the form slides/slideN.xml match, so
  // relationships to other parts, such as slideMasters/slideMaster1.xml, stay in place.
  static const util::Regex re = util::Regex::must(R"re(<Relationship[^>]*Target="slides/slide\d+\.xml"[^>]*/>)re");
  return re;
}
const util::Regex& slideOverrideRe() {
  static const util::Regex re = util::Regex::must(R"re(<Override[^>]*PartName="/ppt/slides/slide\d+\.xml"[^>]*/>)re");
  return re;
}

// The first n bytes of s followed by "..." when s is longer, quoted for a log line or warning.
std::string cutQuoted(std::string_view s, size_t n) {
  if (s.size() <= n) return util::quote(s);
  return util::quote(std::string(s.substr(0, n)) + "...");
}

// ---- the content file ----

util::Status wrongKind(std::string_view where, std::string_view want) {
  return util::failf("{}: want {}", where, want);
}

// An absent or null key leaves out as the caller set it, so the field's default stands. A wrong
// type is reported with its full path, such as "slides[0].replacements[2].newText: want string".
util::Status readString(const util::Json& obj, const char* key, std::string& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return util::ok();
  if (!it->is_string()) return wrongKind(fmt::format("{}.{}", where, key), "string");
  out = it->get<std::string>();
  return util::ok();
}

util::Status readInt(const util::Json& obj, const char* key, int64_t& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return util::ok();
  auto v = util::jsonToInt64(*it);
  if (!v) return wrongKind(fmt::format("{}.{}", where, key), "integer");
  out = *v;
  return util::ok();
}

// The array under key (none when absent or null); an error when it is something else.
util::Result<const util::Json*> readArray(const util::Json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Unlike in readString and readInt, where must bring its own trailing dot: "slides[0]." gives
  // "slides[0].replacements", and the empty prefix of a root key gives plain "slides".
  if (!it->is_array()) return util::fail(wrongKind(fmt::format("{}{}", where, key), "array").error());
  // The pointer refers into obj, so it is valid only while the caller keeps that JSON value alive
  // and unchanged.
  return &*it;
}

// ---- the template ----

struct TemplateEntry {
  std::string name;
  // Kept per entry so that Fill can decide: an unreadable source slide becomes a warning, but an
  // unreadable part that is copied unchanged ends the fill.
  util::Result<std::string> data;
};

// Every entry of the template in directory order, each with its bytes or why they cannot be
// read; a name that occurs twice is kept once (its first entry), folder entries are left out.
util::Result<std::vector<TemplateEntry>> readTemplate(const std::string& path) {
  auto zip = files::ZipReader::open(path);
  if (!zip) return util::fail(zip.error());
  std::vector<TemplateEntry> entries;
  std::unordered_map<std::string, bool> seen;
  auto st = zip->read(
      [&](const std::string& name) { return !name.empty() && !name.ends_with('/') && seen.emplace(name, true).second; },
      [&](const std::string& name, util::Result<std::string> data) {
        entries.push_back(TemplateEntry{name, std::move(data)});
      });
  if (!st) return util::fail(st.error());
  return entries;
}

}  // namespace

// Checks types by hand and stops at the first wrong one. Null counts as "not given" at every
// level, and keys that are not read here are ignored.
util::Result<FillContent> parseFillContent(std::string_view json) {
  auto parsed = util::parseJson(json);
  if (!parsed) return util::fail(parsed.error());
  const util::Json& root = *parsed;
  FillContent c;
  if (root.is_null()) return c;
  if (!root.is_object()) return util::fail(wrongKind("content", "object").error());

  // Two separate tests follow: a false result is a type error, while a null pointer inside a good
  // result means the key was absent or null.
  auto slides = readArray(root, "slides", "");
  if (!slides) return util::fail(slides.error());
  if (*slides) {
    for (size_t i = 0; i < (*slides)->size(); ++i) {
      const util::Json& s = (**slides)[i];
      std::string where = fmt::format("slides[{}]", i);
      // A null element still adds a default slide instead of being dropped, so the list keeps the
      // length and order of the JSON array.
      if (s.is_null()) {
        c.slides.emplace_back();
        continue;
      }
      if (!s.is_object()) return util::fail(wrongKind(where, "object").error());
      FillSlide slide;
      if (auto st = readInt(s, "sourceSlide", slide.sourceSlide, where); !st) return util::fail(st.error());
      auto reps = readArray(s, "replacements", where + ".");
      if (!reps) return util::fail(reps.error());
      if (*reps) {
        for (size_t k = 0; k < (*reps)->size(); ++k) {
          const util::Json& r = (**reps)[k];
          std::string rwhere = fmt::format("{}.replacements[{}]", where, k);
          Replacement rep;
          if (!r.is_null()) {
            if (!r.is_object()) return util::fail(wrongKind(rwhere, "object").error());
            if (auto st = readString(r, "targetText", rep.targetText, rwhere); !st) return util::fail(st.error());
            if (auto st = readString(r, "newText", rep.newText, rwhere); !st) return util::fail(st.error());
            if (auto st = readInt(r, "occurrence", rep.occurrence, rwhere); !st) return util::fail(st.error());
          }
          slide.replacements.push_back(std::move(rep));
        }
      }
      c.slides.push_back(std::move(slide));
    }
  }

  auto cleanup = readArray(root, "cleanup_texts", "");
  if (!cleanup) return util::fail(cleanup.error());
  if (*cleanup) {
    for (size_t i = 0; i < (*cleanup)->size(); ++i) {
      const util::Json& t = (**cleanup)[i];
      // Becomes an empty string, which Fill later skips as blank.
      if (t.is_null()) {
        c.cleanupTexts.emplace_back();
      } else if (t.is_string()) {
        c.cleanupTexts.push_back(t.get<std::string>());
      } else {
        return util::fail(wrongKind(fmt::format("cleanup_texts[{}]", i), "string").error());
      }
    }
  }
  return c;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a<b & c"
// becomes "a&lt;b &amp; c".
std::string escapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Finds the shape whose whole text equals target, ignoring outer white space, and returns the XML
// with that shape rewritten and true. occurrence counts matching shapes from zero, so 1 picks the
// second match. A negative occurrence or too few matches returns the XML unchanged with false.
std::pair<std::string, bool> replaceTextInShape(std::string_view xml, std::string_view target,
                                                std::string_view newText, int64_t occurrence) {
  if (occurrence < 0) return {std::string(xml), false};
  const std::string_view want = util::trimSpace(target);
  int64_t count = 0;
  for (const auto& [start, end] : shapeRe().findAllIndex(xml)) {
    std::string_view shape = xml.substr(start, end - start);
    // These offsets are relative to shape, not to xml. The text of a shape may be split over
    // several runs, so they are joined without a separator before comparing: "Hello " and "World"
    // match "Hello World".
    auto runs = runRe().findAllIndex(shape);
    std::string text;
    for (const auto& [rs, re] : runs) {
      // "<a:t>" text "</a:t>"
      text.append(shape.substr(rs + 5, re - rs - 11));
    }
    if (util::trimSpace(text) != want) continue;
    if (count != occurrence) {
      ++count;
      continue;
    }
    std::string rewritten;
    size_t last = 0;
    // The new text goes into the first run and the others are emptied but kept, so the markup
    // around each run survives and the new text takes the first run's formatting. Text between the
    // runs is copied as it stands.
    for (size_t i = 0; i < runs.size(); ++i) {
      rewritten.append(shape.substr(last, runs[i].first - last));
      rewritten += i == 0 ? "<a:t>" + escapeXML(newText) + "</a:t>" : "<a:t></a:t>";
      last = runs[i].second;
    }
    rewritten.append(shape.substr(last));
    std::string out;
    out.reserve(xml.size() + rewritten.size());
    out.append(xml.substr(0, start));
    out += rewritten;
    out.append(xml.substr(end));
    return {std::move(out), true};
  }
  return {std::string(xml), false};
}

std::string rebuildPresentationXML(std::string_view xml, int count) {
  std::string list = "<p:sldIdLst>";
  // Entry k refers to rId(100 + k), the id that rebuildPresentationRels gives to slide k + 1;
  // change both together. Two slides give ids 256 and 257 with rId100 and rId101. PresentationML
  // does not allow slide ids below 256.
  for (int k = 0; k < count; ++k) list += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 256 + k, 100 + k);
  list += "</p:sldIdLst>";
  return slideIdListRe().replaceAllFunc(xml, [&](const std::vector<std::string>&) { return list; });
}

std::string rebuildPresentationRels(std::string_view xml, int count) {
  // The template's slide relationships go first, since the output renumbers its slides from 1 and
  // old entries could name parts that are no longer in the package.
  std::string out = slideRelRe().replaceAllFunc(xml, [](const std::vector<std::string>&) { return std::string(); });
  std::string rels;
  for (int k = 0; k < count; ++k) {
    rels += fmt::format(R"(<Relationship Id="rId{}" Type="{}" Target="slides/slide{}.xml"/>)", 100 + k, kSlideRelType,
                        k + 1);
  }
  rels += "\n";
  if (auto pos = out.find("</Relationships>"); pos != std::string::npos) out.insert(pos, rels);
  return out;
}

std::string rebuildContentTypes(std::string_view xml, int count) {
  std::string out = slideOverrideRe().replaceAllFunc(xml, [](const std::vector<std::string>&) { return std::string(); });
  std::string overrides;
  for (int k = 1; k <= count; ++k) {
    // Part names here are absolute and k starts at 1, while the relationship targets are relative
    // to ppt/ and use k + 1; both name slide1.xml up to slide{count}.xml.
    overrides += fmt::format(R"(<Override PartName="/ppt/slides/slide{}.xml" ContentType="{}"/>)", k, kSlideContentType);
  }
  overrides += "\n";
  if (auto pos = out.find("</Types>"); pos != std::string::npos) out.insert(pos, overrides);
  return out;
}

// Success does not mean that everything was applied: the caller has to look at Warnings for
// skipped slides and missed replacements.
util::Result<FillResult> Fill(const std::string& templatePath, const std::string& contentPath,
                              const std::string& outputPath) {
  auto raw = util::readFile(contentPath);
  if (!raw) return util::fail(util::wrap("read content", raw.error()));
  auto content = parseFillContent(*raw);
  if (!content) return util::fail(util::wrap("parse content", content.error()));
  if (content->slides.empty()) return util::fail("no slides in content.json");

  auto entries = readTemplate(templatePath);
  if (!entries) return util::fail(util::wrap("open template", entries.error()));
  // Keys and pointers refer into entries, which must not be changed while this map is in use.
  std::unordered_map<std::string_view, const TemplateEntry*> byName;
  for (const auto& e : *entries) byName.emplace(e.name, &e);
  auto find = [&](std::string_view name) -> const TemplateEntry* {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
  };

  FillResult result;
  std::vector<files::ZipEntry> out;
  for (const FillSlide& slide : content->slides) {
    const int64_t n = slide.sourceSlide;
    const TemplateEntry* src = find(fmt::format("ppt/slides/slide{}.xml", n));
    if (!src || !src->data) {
      result.Warnings.push_back(fmt::format("slide{}.xml not found", n));
      continue;
    }
    // The number grows only when a slide is written, so output names have no gaps. With sources 3,
    // 99 and 1, where 99 is missing, template slide 3 becomes slide1 and template slide 1 becomes
    // slide2.
    const int m = result.SlidesGenerated + 1;
    util::logf("[pptx] Slide {} (from template slide {}):", m, n);
    std::string xml = *src->data;

    for (const Replacement& r : slide.replacements) {
      // An empty newText leaves the shape alone and gives no warning; a single space is what
      // blanks a shape.
      if (r.newText.empty()) continue;
      // Each replacement sees the result of the ones before it, and occurrence is counted on that
      // text. With two shapes reading "Title", once the first has been given another text, the
      // second is occurrence 0, not 1.
      auto [changed, ok] = replaceTextInShape(xml, r.targetText, r.newText, r.occurrence);
      if (ok) {
        xml = std::move(changed);
        util::logf("[pptx]   OK: {} -> {}", cutQuoted(r.targetText, 35), cutQuoted(r.newText, 35));
      } else {
        result.Warnings.push_back(fmt::format("MISS: {} not found in slide {}", cutQuoted(r.targetText, 50), n));
        util::logf("[pptx]   MISS: {} not found", cutQuoted(r.targetText, 35));
      }
    }

    // Runs after the replacements, so a shape can still be found by its template text there before
    // cleanup blanks what remains.
    for (const std::string& text : content->cleanupTexts) {
      // A blank text would match the shape just blanked, again on every pass.
      if (util::trimSpace(text).empty()) continue;
      // Each pass blanks one shape, whose text then no longer matches: at most one pass per shape.
      size_t passes = shapeRe().findAllIndex(xml).size();
      for (size_t i = 0; i < passes; ++i) {
        auto [changed, ok] = replaceTextInShape(xml, text, " ", 0);
        if (!ok) break;
        xml = std::move(changed);
        util::logf("[pptx]   CLEANUP: blanked shape with {} (occ={})", cutQuoted(text, 35), 0);
      }
    }

    out.push_back({fmt::format("ppt/slides/slide{}.xml", m), std::move(xml)});
    // The relationships part is found by its slide's name, so it takes the new number m. Its
    // content can stay as it is because relative targets still start from the same folder. A
    // template slide used twice gets a copy for each use.
    if (const TemplateEntry* rels = find(fmt::format("ppt/slides/_rels/slide{}.xml.rels", n)); rels && rels->data) {
      out.push_back({fmt::format("ppt/slides/_rels/slide{}.xml.rels", m), *rels->data});
    }
    ++result.SlidesGenerated;
  }

  for (const TemplateEntry& e : *entries) {
    // The folder prefix also covers ppt/slides/_rels/, so template slides that were not chosen are
    // dropped along with their relationships. The three index parts are held back to be rebuilt
    // below, once the final slide count is known.
    if (e.name.starts_with(kSlidesFolder) || e.name == kPresentation || e.name == kPresentationRels ||
        e.name == kContentTypes) {
      continue;
    }
    if (!e.data) return util::fail(util::wrap(fmt::format("copy {}", e.name), e.data.error()));
    out.push_back({e.name, *e.data});
  }

  if (const TemplateEntry* p = find(kPresentation); p && p->data) {
    out.push_back({std::string(kPresentation), rebuildPresentationXML(*p->data, result.SlidesGenerated)});
  }
  if (const TemplateEntry* p = find(kPresentationRels); p && p->data) {
    out.push_back({std::string(kPresentationRels), rebuildPresentationRels(*p->data, result.SlidesGenerated)});
  }
  if (const TemplateEntry* p = find(kContentTypes); p && p->data) {
    out.push_back({std::string(kContentTypes), rebuildContentTypes(*p->data, result.SlidesGenerated)});
  }

  auto bytes = files::buildZip(out);
  if (!bytes) return util::fail(util::wrap("close zip", bytes.error()));
  // The output path is first touched here, with the whole package already built in memory, so an
  // earlier failure leaves an existing file as it was.
  if (auto st = util::atomicWrite(outputPath, *bytes, util::kFileMode); !st) {
    return util::fail(util::wrap("write output", st.error()));
  }
  util::logf("[pptx] Output: {} ({} slides, {:.1f} KB)", outputPath, result.SlidesGenerated,
             static_cast<double>(bytes->size()) / 1024.0);
  return result;
}

}  // namespace solvaren::pptx
