// The anchor of the launch benchmark's first frame: an empty window of the same toolkit, backends
// and GL as the application's (GLFW, an OpenGL 3.3 core context, Dear ImGui with its GLFW and
// OpenGL 3 backends and its default font), opened at the application's size, drawing one page with
// one line of text.
//
//   quillfort_launch_empty STATE   writes {"frames": n} to STATE after each frame (renamed into
//                                  place) and "timing window=<ms> frame1=<ms>" (from main) to
//                                  standard error after the first; draws again on events until
//                                  closed or terminated
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

namespace {
volatile std::sig_atomic_t stop = 0;
}

int main(int argc, char** argv) {
  const auto t0 = std::chrono::steady_clock::now();
  auto ms = [t0] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(); };
  if (argc != 2) {
    std::fprintf(stderr, "usage: quillfort_launch_empty STATE\n");
    return 2;
  }
  const std::string state = argv[1];
  std::signal(SIGTERM, [](int) {
    stop = 1;
    glfwPostEmptyEvent();
  });
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  GLFWwindow* w = glfwCreateWindow(440, 780, "Empty", nullptr, nullptr);
  if (!w) return 1;
  glfwMakeContextCurrent(w);
  glfwSwapInterval(0);
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(w, true);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  const double opened = ms();
  long frames = 0;
  while (!glfwWindowShouldClose(w) && !stop) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted("An empty window");
    ImGui::End();
    ImGui::Render();
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(w, &fw, &fh);
    glViewport(0, 0, fw, fh);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(w);
    ++frames;
    {
      std::ofstream(state + ".tmp", std::ios::trunc) << "{\"frames\": " << frames << "}";
      std::rename((state + ".tmp").c_str(), state.c_str());
    }
    if (frames == 1) std::fprintf(stderr, "timing window=%.1f frame1=%.1f\n", opened, ms());
    glfwWaitEvents();
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(w);
  glfwTerminate();
  return 0;
}
