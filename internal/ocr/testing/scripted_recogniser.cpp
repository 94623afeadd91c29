/*
 * Plays back page and line readings from a JSON script in place of real recognition. Parse turns
 * the script into two lists: readPage steps through the pages by call count, while readLine looks
 * for the first line entry that fits the request. Both are reached through the base class, so
 * scripted results are cleaned like a platform's. One mutex guards the call records that tests
 * read back.
 */
#include "ocr/testing/scripted_recogniser.h"

#include <cmath>
#include <fstream>
#include <thread>
#include <iterator>
#include <limits>

namespace quillfort::ocr {

namespace {

base::Result<Rect> parseRect(const base::Json& j) {
  if (!j.is_array() || j.size() != 4) return base::Error("rect: want [x0, y0, x1, y1]");
  for (const auto& v : j) {
    if (!v.is_number_integer()) return base::Error("rect: want integers");
  }
  return Rect{{j[0].get<int>(), j[1].get<int>()}, {j[2].get<int>(), j[3].get<int>()}};
}

base::Result<Reading> parseReading(const base::Json& j) {
  if (!j.is_object() || !j.contains("text") || !j["text"].is_string()) {
    return base::Error("reading: want an object with \"text\"");
  }
  Reading r;
  r.Text = runesOf(j["text"].get_ref<const std::string&>());
  if (j.contains("conf")) {
    for (const auto& c : j["conf"]) {
      // JSON has no NaN, so null stands for it. Lengths and ranges are not checked here, which
      // lets a script hand malformed confidences to cleanReading.
      r.Conf.push_back(c.is_null() ? std::numeric_limits<float>::quiet_NaN() : c.get<float>());
    }
  }
  if (j.contains("alts")) {
    for (const auto& a : j["alts"]) {
      if (!a.is_string()) return base::Error("alts: want strings");
      r.Alts.push_back(runesOf(a.get_ref<const std::string&>()));
    }
  }
  return r;
}

}  // namespace

base::Result<std::shared_ptr<ScriptedRecogniser>> ScriptedRecogniser::Parse(std::string_view json) {
  ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(json));
  auto s = std::make_shared<ScriptedRecogniser>();
  // A value of the wrong JSON type makes get throw; the catch below turns that into an error
  // result.
  try {
    if (doc.contains("pages")) {
      for (const auto& p : doc["pages"]) {
        page pg;
        if (p.contains("error")) pg.err = p["error"].get<std::string>();
        if (p.contains("boxes")) {
          for (const auto& b : p["boxes"]) {
            TextBox tb;
            ASSIGN_OR_RETURN(tb.Rect, parseRect(b["rect"]));
            ASSIGN_OR_RETURN(tb.Reading, parseReading(b));
            pg.boxes.push_back(std::move(tb));
          }
        }
        s->pages_.push_back(std::move(pg));
      }
    }
    if (doc.contains("lines")) {
      for (const auto& l : doc["lines"]) {
        line ln;
        if (l.contains("rect")) {
          // An entry without a rect keeps anyRect set and fits whatever rectangle is asked for.
          ln.anyRect = false;
          ASSIGN_OR_RETURN(ln.rect, parseRect(l["rect"]));
        }
        if (l.contains("harder")) ln.harder = l["harder"].get<bool>();
        if (l.contains("error")) ln.err = l["error"].get<std::string>();
        if (l.contains("readings")) {
          for (const auto& r : l["readings"]) {
            ASSIGN_OR_RETURN(Reading rd, parseReading(r));
            ln.readings.push_back(std::move(rd));
          }
        }
        s->lines_.push_back(std::move(ln));
      }
    }
  } catch (const std::exception& e) {
    return base::Errorf("script: {}", e.what());
  }
  return s;
}

base::Result<std::shared_ptr<ScriptedRecogniser>> ScriptedRecogniser::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open {}: cannot read", path);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Parse(text);
}

void ScriptedRecogniser::SetLineDelay(std::chrono::milliseconds d) { lineDelayMs_ = d.count(); }

int ScriptedRecogniser::pageReads() const {
  std::lock_guard<std::mutex> l(mu_);
  return pageReads_;
}

std::vector<ScriptedRecogniser::lineCall> ScriptedRecogniser::lineReads() const {
  std::lock_guard<std::mutex> l(mu_);
  return lineReads_;
}

base::Result<std::vector<TextBox>> ScriptedRecogniser::readPage(const scanner::Image&) {
  std::lock_guard<std::mutex> l(mu_);
  // The count goes up even when the call fails or there are no pages. With two pages, calls 0, 1
  // and 2 get pages 0, 1 and 1.
  const int k = pageReads_++;
  if (pages_.empty()) return std::vector<TextBox>{};
  const page& p = pages_[std::min<size_t>(static_cast<size_t>(k), pages_.size() - 1)];
  if (!p.err.empty()) return base::Error(p.err);
  return p.boxes;
}

base::Result<std::vector<Reading>> ScriptedRecogniser::readLine(
    const std::vector<scanner::Image>& frames, const Rect& r, bool harder) {
  // The delay comes before the lock, so other threads can still use the recogniser and its call
  // records meanwhile.
  if (int64_t d = lineDelayMs_.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  std::lock_guard<std::mutex> l(mu_);
  // Recorded before matching, so failed and unmatched calls are listed too. The rectangle is the
  // one ReadLine has already clipped, and a script's rect must equal that one exactly.
  lineReads_.push_back({r, harder, frames.size()});
  for (const line& ln : lines_) {
    // The first fitting entry wins, so a specific rectangle has to come before a catch-all entry
    // with the same harder value.
    if (ln.harder != harder || (!ln.anyRect && ln.rect != r)) continue;
    if (!ln.err.empty()) return base::Error(ln.err);
    return ln.readings;
  }
  // No fitting entry counts as a line with nothing on it, not as an error.
  return std::vector<Reading>{};
}

}  // namespace quillfort::ocr
