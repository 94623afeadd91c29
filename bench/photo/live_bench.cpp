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
#include "page.h"

namespace ocr = quillfort::ocr;

namespace {

using quillfort::bench::pageOf;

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
