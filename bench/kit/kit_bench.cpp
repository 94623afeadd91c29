// Cost of one frame of the kit: an empty frame (paper and footer) against a section of 1,000 list
// rows (avatar, title, subtitle, chevron), once with only the rows in view submitted (as the
// program does) and once with all 1,000 submitted, at 1 and 2 pixels per dp. Counters split each
// frame into building and layout (the kit's work up to the toolkit's EndFrame), the toolkit's
// Render (collecting draw lists) and GL submission (the OpenGL 3 renderer handing the lists to the
// driver, this thread's CPU time; then glFinish, the wall time until the driver has drawn them), in
// a real OpenGL 3.3 core context on a window. Run
// it on a display (xvfb-run, see README.md); without one the GL counters are left out.
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "kit/kit.h"

using namespace quillfort::kit;

namespace {

GLFWwindow* gWin = nullptr;  // one GL context for every benchmark, made by main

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
    if (gWin) {
      ImGui_ImplOpenGL3_Init("#version 330 core");
      ImGui_ImplOpenGL3_NewFrame();  // makes the renderer's objects and the font texture
    } else {
      // What the OpenGL 3 renderer declares: it draws lists past 65,536 vertices in pieces.
      io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
      unsigned char* px;
      int w, h;
      io.Fonts->GetTexDataAsAlpha8(&px, &w, &h);
    }
  }
  ~Fixture() {
    if (gWin) ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext();
  }
};

enum class Mode { Empty, Visible, All };

// This thread's CPU time, nanoseconds: the split of a frame does not count time the thread waited
// for a core on a busy machine.
struct cpuClock {
  using time_point = double;
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
  }
};

void frame(benchmark::State& state, Mode mode) {
  Fixture f(double(state.range(0)));
  using clock = cpuClock;
  auto ns = [](double a, double b) { return b - a; };
  // glFinish waits for the software renderer's own threads: wall time.
  using wall = std::chrono::steady_clock;
  double layoutNs = 0, renderNs = 0, glNs = 0, finishNs = 0, vertices = 0;
  const int W = int(440 * f.scale), H = int(780 * f.scale);
  for (auto _ : state) {
    if (gWin) ImGui_ImplOpenGL3_NewFrame();
    auto t0 = clock::now();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    f.kit.beginFrame(f.scale);
    Ctx ctx;
    ctx.kit = &f.kit;
    ctx.scale = f.scale;
    ctx.minW = ctx.maxW = W;
    std::vector<Widget> rows;
    if (mode != Mode::Empty) {
      std::vector<Widget> list;
      list.reserve(1000);
      for (int i = 0; i < 1000; ++i) {
        std::string title = "Login number " + std::to_string(i);
        list.push_back(f.kit.listRow(&f.taps[size_t(i)], f.kit.avatar(title), title,
                                     "user" + std::to_string(i) + "@example.org",
                                     [&f](const Ctx& x) { return f.kit.chevron(x); }));
      }
      if (mode == Mode::Visible)
        rows = std::move(list);  // one scrolling list of rows: only those in view are laid out
      else
        rows.push_back(f.kit.section("1000 logins", std::move(list)));  // one row holding them all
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
    ImDrawData* dd = ImGui::GetDrawData();
    benchmark::DoNotOptimize(dd->TotalVtxCount);
    vertices += dd->TotalVtxCount;
    auto t2 = clock::now();
    if (gWin) {
      glViewport(0, 0, W, H);
      glClearColor(0.07f, 0.08f, 0.09f, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(dd);
      auto t3 = clock::now();
      auto w3 = wall::now();
      glFinish();
      auto w4 = wall::now();
      glNs += ns(t2, t3);
      finishNs += double(std::chrono::duration_cast<std::chrono::nanoseconds>(w4 - w3).count());
    }
    layoutNs += ns(t0, t1);
    renderNs += ns(t1, t2);
  }
  const double n = double(state.iterations());
  state.counters["layout_us"] = benchmark::Counter(layoutNs / 1e3 / n);
  state.counters["render_us"] = benchmark::Counter(renderNs / 1e3 / n);
  state.counters["vertices"] = benchmark::Counter(vertices / n);
  if (gWin) {
    state.counters["gl_us"] = benchmark::Counter(glNs / 1e3 / n);
    state.counters["finish_us"] = benchmark::Counter(finishNs / 1e3 / n);
  }
}

void BM_Frame_Empty(benchmark::State& s) { frame(s, Mode::Empty); }
void BM_Frame_List1000_InView(benchmark::State& s) { frame(s, Mode::Visible); }
void BM_Frame_List1000_AllSubmitted(benchmark::State& s) { frame(s, Mode::All); }

}  // namespace

// Process CPU time: the software renderer's own threads count too.
BENCHMARK(BM_Frame_Empty)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Frame_List1000_InView)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Frame_List1000_AllSubmitted)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

int main(int argc, char** argv) {
  if (glfwInit()) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    gWin = glfwCreateWindow(880, 1560, "kit_bench", nullptr, nullptr);
    if (gWin) {
      glfwMakeContextCurrent(gWin);
      glfwSwapInterval(0);
      std::fprintf(stderr, "GL: %s, %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
                   reinterpret_cast<const char*>(glGetString(GL_VERSION)));
    }
  }
  if (!gWin) std::fprintf(stderr, "no OpenGL 3.3 window (no display?): GL submission is not measured\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gWin) glfwDestroyWindow(gWin);
  glfwTerminate();
  return 0;
}
