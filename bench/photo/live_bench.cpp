// The window side of one live read, recogniser excluded: FindFields, then the live page's marking
// and two-second hold (markFields, which calls holdFields) over a page of N boxes, with two marks
// of the user's. The anchor is the live reader's 60 ms pause between reads.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app.h"
#include "base/files.h"
#include "ocr/ocr.h"

namespace ocr = quillfort::ocr;

namespace {

std::vector<ocr::TextBox> pageOf(int n) {
  const char* labels[] = {"Username", "Password", "Website", "Notes", "Title"};
  const char* words[] = {"Settings", "Edit", "Share", "Created", "Modified", "Folder", "Tags"};
  std::mt19937 rng(3);
  std::vector<ocr::TextBox> out;
  for (int i = 0; out.size() < static_cast<size_t>(n); i++) {
    const int y = 20 + (i % 60) * 30, x = (i / 60) * 600;
    ocr::TextBox l, v;
    l.Rect = {{x + 10, y}, {x + 150, y + 22}};
    l.Reading.Text = ocr::runesOf(i % 10 == 0 ? labels[(i / 10) % 5] : words[rng() % 7]);
    v.Rect = {{x + 170, y}, {x + 170 + static_cast<int>(rng() % 300), y + 22}};
    v.Reading.Text = ocr::runesOf("value " + std::to_string(rng()));
    out.push_back(std::move(l));
    if (out.size() < static_cast<size_t>(n)) out.push_back(std::move(v));
  }
  return out;
}

void BM_LiveRead(benchmark::State& state) {
  std::string root = *base::MakeTempDir("qf-bench");
  {
    quillfort::App app(quillfort::Seams{}, base::JoinPath(root, "QuillFort"));
    auto page = pageOf(static_cast<int>(state.range(0)));
    app.pageSize = {4000, 3000};
    app.assigned = {{page[3].Rect, ocr::PasswordField}, {page[7].Rect, ocr::NotesField}};
    for (auto _ : state) {
      ocr::Fields f = ocr::FindFields(page);
      app.livePage = app.markFields(page, f);
      benchmark::DoNotOptimize(app.livePage.data());
    }
    app.shutdown();
  }
  (void)base::RemoveAll(root);
}
BENCHMARK(BM_LiveRead)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
