// A recogniser for tests that answers from a script of observations (JSON):
//
//   {"pages": [                       one entry per page read, in order; the last one repeats
//      {"boxes": [{"rect": [x0, y0, x1, y1], "text": "Password", "conf": [0.9, ...],
//                  "alts": ["", "a@", ...]}]},
//      {"error": "lens covered"}],
//    "lines": [                       line reads: the first entry whose harder (default false)
//      {"rect": [x0, y0, x1, y1], "harder": false,         and rect (when given) match
//       "readings": [{"text": "hunter2", "conf": [...], "alts": [...]}]},
//      {"harder": true, "error": "busy"}]}
//
// "conf" holds one number per character (null stands for NaN) and "alts" one string of
// alternatives per character; both may be left out. A line read that matches no entry gives no
// readings. The answers go through the same cleaning as a platform's.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "ocr/recogniser.h"

namespace quillfort::ocr {

class ScriptedRecogniser : public Recogniser {
 public:
  static base::Result<std::shared_ptr<ScriptedRecogniser>> Parse(std::string_view json);
  static base::Result<std::shared_ptr<ScriptedRecogniser>> Load(const std::string& path);

  struct lineCall {
    Rect rect;
    bool harder = false;
    size_t frames = 0;
  };
  int pageReads() const;
  // Every later line read first waits this long (a slow recogniser).
  void SetLineDelay(std::chrono::milliseconds d);
  std::vector<lineCall> lineReads() const;

 protected:
  base::Result<std::vector<TextBox>> readPage(const scanner::Image& page) override;
  base::Result<std::vector<Reading>> readLine(const std::vector<scanner::Image>& frames,
                                              const Rect& line, bool harder) override;

 private:
  struct page {
    std::string err;
    std::vector<TextBox> boxes;
  };
  struct line {
    bool anyRect = true;
    Rect rect;
    bool harder = false;
    std::string err;
    std::vector<Reading> readings;
  };

  mutable std::mutex mu_;
  std::vector<page> pages_;
  std::vector<line> lines_;
  int pageReads_ = 0;
  std::atomic<int64_t> lineDelayMs_{0};
  std::vector<lineCall> lineReads_;
};

}  // namespace quillfort::ocr
