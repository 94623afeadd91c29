// CPU time of one frame in a toolkit context without a window: an empty frame (paper and footer)
// against a section of 1,000 list rows (avatar, title, subtitle, chevron) with only the rows in
// view submitted, and a section of 200 rows with all of them submitted. Counters split each frame into building and
// layout (the kit's work up to the toolkit's EndFrame) and the toolkit's Render (draw lists).
#include <imgui.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "kit/kit.h"

using namespace quillfort::kit;

namespace {

struct Fixture {
  Kit kit;
  double scale;
  std::vector<Clickable> taps{1000};
  ScrollState page;
  explicit Fixture(double s) : scale(s) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(float(440 * s), float(780 * s));
    io.DeltaTime = 1.f / 60;
    kit.buildFonts(s);
    unsigned char* px;
    int w, h;
    io.Fonts->GetTexDataAsAlpha8(&px, &w, &h);
  }
  ~Fixture() { ImGui::DestroyContext(); }
};

enum class Mode { Empty, Visible, All };

void frame(benchmark::State& state, Mode mode) {
  Fixture f(double(state.range(0)));
  using clock = std::chrono::steady_clock;
  double layoutNs = 0, renderNs = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    f.kit.beginFrame(f.scale);
    Ctx ctx;
    ctx.kit = &f.kit;
    ctx.scale = f.scale;
    ctx.minW = ctx.maxW = int(440 * f.scale);
    int H = int(780 * f.scale);
    std::vector<Widget> rows;
    if (mode != Mode::Empty) {
      std::vector<Widget> list;
      list.reserve(1000);
      // All submitted: 1.86's draw lists use 16-bit indices, and 1,000 rows drawn at once pass
      // 65,536 vertices (the toolkit aborts), so that variant submits 200.
      int n = mode == Mode::All ? 200 : 1000;
      for (int i = 0; i < n; ++i) {
        std::string title = "Login number " + std::to_string(i);
        list.push_back(f.kit.listRow(&f.taps[size_t(i)], f.kit.avatar(title), title, "user" + std::to_string(i) + "@example.org",
                                     [&f](const Ctx& x) { return f.kit.chevron(x); }));
      }
      if (mode == Mode::Visible) {
        // One scrolling list of rows: only those in view are laid out.
        rows = std::move(list);
      } else {
        rows.push_back(f.kit.section("200 logins", std::move(list)));
      }
    }
    Widget footer = f.kit.weighted(11, Weight::Regular, "Your logins stay on your own devices.", muted);
    Dims fd = footer(ctx.measuring());
    int listH = H - fd.h - ctx.px(16);
    f.kit.scrollList(ctx, listH, f.page, rows, 6, 18, nullptr, 20);
    footer(ctx.at((ctx.maxW - fd.w) / 2, listH + ctx.px(6)));
    f.kit.endFrame();
    ImGui::End();
    ImGui::EndFrame();
    auto t1 = clock::now();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    auto t2 = clock::now();
    layoutNs += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    renderNs += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count());
  }
  state.counters["layout_us"] = benchmark::Counter(layoutNs / 1e3 / double(state.iterations()));
  state.counters["render_us"] = benchmark::Counter(renderNs / 1e3 / double(state.iterations()));
}

void BM_Frame_Empty(benchmark::State& s) { frame(s, Mode::Empty); }
void BM_Frame_List1000_InView(benchmark::State& s) { frame(s, Mode::Visible); }
void BM_Frame_List200_AllSubmitted(benchmark::State& s) { frame(s, Mode::All); }

}  // namespace

BENCHMARK(BM_Frame_Empty)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Frame_List1000_InView)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Frame_List200_AllSubmitted)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
