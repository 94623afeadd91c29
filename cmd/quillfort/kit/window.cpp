#include "kit/window.h"

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <GL/gl.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stb_image_write.h>

#include <cmath>

namespace quillfort::kit {

namespace {
GLFWwindow* W(void* p) { return static_cast<GLFWwindow*>(p); }
Window* gWindow = nullptr;
}  // namespace

Window::Window() = default;

Window::~Window() {
  if (!win_) return;
  if (fontTex_) {
    GLuint t = fontTex_;
    glDeleteTextures(1, &t);
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(W(win_));
  glfwTerminate();
  gWindow = nullptr;
}

bool Window::open(const Options& o, std::string* err) {
  opts_ = o;
  if (!glfwInit()) {
    if (err) *err = "cannot open a window: no display";
    return false;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  float sx = 1, sy = 1;
  if (GLFWmonitor* m = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(m, &sx, &sy);
  scale_ = sx > 0 ? sx : 1;
  // GLFW scales the requested size by the monitor's content scale itself.
  GLFWwindow* w = glfwCreateWindow(int(o.widthDp), int(o.heightDp), o.title.c_str(), nullptr, nullptr);
  if (!w) {
    glfwTerminate();
    if (err) *err = "cannot open a window: no OpenGL 3.3 context";
    return false;
  }
  win_ = w;
  gWindow = this;
  glfwMakeContextCurrent(w);
  glfwSwapInterval(0);
  glfwSetWindowUserPointer(w, this);
  glfwSetWindowFocusCallback(w, [](GLFWwindow* ww, int f) {
    auto* self = static_cast<Window*>(glfwGetWindowUserPointer(ww));
    if (self && self->onFocus) self->onFocus(f != 0);
  });
  // A window shown or uncovered again is drawn again.
  glfwSetWindowRefreshCallback(w, [](GLFWwindow*) { glfwPostEmptyEvent(); });
  glfwSetWindowContentScaleCallback(w, [](GLFWwindow* ww, float x, float) {
    auto* self = static_cast<Window*>(glfwGetWindowUserPointer(ww));
    if (self) self->applyScale(x);
  });
  Kit::installZeroingAllocator();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(w, true);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  // The renderer's shaders and buffers now, while the atlas is small: made at the first frame, they
  // would come with a second upload of the whole atlas, as four bytes a texel. The fonts' texture
  // is the window's own (see uploadFonts).
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  // Keys and characters go through the tap keeper on their way to the toolkit's own handlers.
  glfwSetKeyCallback(w, [](GLFWwindow* ww, int key, int scancode, int action, int mods) {
    auto* self = static_cast<Window*>(glfwGetWindowUserPointer(ww));
    if (self) self->handOn(self->taps_.feed({key, scancode, action, mods}));
  });
  glfwSetCharCallback(w, [](GLFWwindow* ww, unsigned c) {
    auto* self = static_cast<Window*>(glfwGetWindowUserPointer(ww));
    if (self) self->handOn(self->taps_.feed({0, 0, KeyTaps::kChar, 0, c}));
  });
  // So do the mouse's buttons and its moves: the toolkit's backend would read the button and the
  // pointer as they are when a frame begins, which puts a click held behind typing in the wrong
  // frame or at the wrong place.
  glfwSetMouseButtonCallback(w, [](GLFWwindow* ww, int button, int action, int mods) {
    auto* self = static_cast<Window*>(glfwGetWindowUserPointer(ww));
    if (!self || button < 0 || button >= kButtons) return;
    const int a = action == GLFW_PRESS ? KeyTaps::kButtonDown : KeyTaps::kButtonUp;
    self->handOn(self->taps_.feed({button, 0, a, mods}));
  });
  glfwSetCursorPosCallback(w, [](GLFWwindow* ww, double x, double y) {
    auto* self = static_cast<Window*>(glfwGetWindowUserPointer(ww));
    if (self) self->handOn(self->taps_.feed({0, 0, KeyTaps::kMove, 0, 0, x, y}));
  });
  float cx = 1, cy = 1;
  glfwGetWindowContentScale(w, &cx, &cy);
  applyScale(cx);
  return true;
}

void Window::attach(Kit& kit) {
  kit_ = &kit;
  kit.buildFonts(scale_);
  uploadFonts();
}

void Window::uploadFonts() {
  // One byte a texel, read as white with the atlas's coverage for alpha: what the renderer's own
  // texture of four bytes a texel holds, in a quarter of the memory and of the upload.
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsAlpha8(&px, &w, &h);
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  GLuint t = fontTex_;
  if (t) glDeleteTextures(1, &t);
  glGenTextures(1, &t);
  fontTex_ = t;
  glBindTexture(GL_TEXTURE_2D, t);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  const GLint swizzle[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, px);
  glBindTexture(GL_TEXTURE_2D, GLuint(bound));
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t(t)));
}

void Window::applyScale(double s) {
  if (s <= 0) s = 1;
  scale_ = s;
  glfwSetWindowSizeLimits(W(win_), int(std::lround(opts_.minWidthDp * s)), int(std::lround(opts_.minHeightDp * s)),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (kit_ && kit_->fontScale() != s) {
    kit_->buildFonts(s);
    uploadFonts();
  }
}

bool Window::shouldClose() const { return !win_ || glfwWindowShouldClose(W(win_)); }

int Window::widthPx() const {
  int w = 0, h = 0;
  if (!win_) return 0;
  glfwGetFramebufferSize(W(win_), &w, &h);
  return w;
}

int Window::heightPx() const {
  int w = 0, h = 0;
  if (!win_) return 0;
  glfwGetFramebufferSize(W(win_), &w, &h);
  return h;
}

bool Window::focused() const { return !win_ || glfwGetWindowAttrib(W(win_), GLFW_FOCUSED) != 0; }

void Window::raise() {
  if (!win_) return;
  glfwShowWindow(W(win_));
  glfwFocusWindow(W(win_));
}

void Window::handOn(const std::vector<KeyTaps::Ev>& evs) {
  for (const KeyTaps::Ev& e : evs) {
    if (e.action == KeyTaps::kChar) {
      ImGui_ImplGlfw_CharCallback(W(win_), e.codepoint);
    } else if (e.action == KeyTaps::kButtonDown) {
      // A press counts in the next frame even when its release comes before that frame.
      mouse_.down[e.key] = mouse_.pressed[e.key] = true;
    } else if (e.action == KeyTaps::kButtonUp) {
      mouse_.down[e.key] = false;
    } else if (e.action == KeyTaps::kMove) {
      mouse_.x = e.x;
      mouse_.y = e.y;
      mouse_.moved = true;
    } else if (e.key == GLFW_KEY_TAB) {
      // Tab moves the focus between the page's editors in the kit's own order: the toolkit's
      // tabbing reaches only the items it was handed this frame, and a list submits only the
      // rows in view.
      if (kit_ && e.action != KeyTaps::kRelease && !(e.mods & (GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER)))
        kit_->tabKey((e.mods & GLFW_MOD_SHIFT) != 0);
    } else {
      ImGui_ImplGlfw_KeyCallback(W(win_), e.key, e.scancode, e.action, e.mods);
    }
  }
}

void Window::wait(double timeout) {
  // Releases held back for the last frame go on now, and a frame follows at once to see them.
  if (win_ && taps_.holding()) {
    handOn(taps_.takeHeld());
    glfwPollEvents();
    return;
  }
  if (timeout < 0)
    glfwWaitEvents();
  else if (timeout == 0)
    glfwPollEvents();
  else
    glfwWaitEventsTimeout(timeout);
}

void Window::post() { glfwPostEmptyEvent(); }

void Window::requestClose() {
  if (!win_) return;
  glfwSetWindowShouldClose(W(win_), GLFW_TRUE);
  glfwPostEmptyEvent();
}

void Window::hide() {
  if (!win_) return;
  glfwHideWindow(W(win_));
  // Off the screen now, not at the next event the program reads.
  if (Display* d = glfwGetX11Display()) XFlush(d);
}

void Window::beginFrame() {
  taps_.frameBegins();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  for (int i = 0; i < kButtons; ++i) {
    io.MouseDown[i] = mouse_.down[i] || mouse_.pressed[i];
    mouse_.pressed[i] = false;
  }
  // The backend leaves no position when the pointer is neither over the window nor captured by it.
  if (mouse_.moved && ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(float(mouse_.x), float(mouse_.y));
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("page", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoNav);
}

bool Window::endFrame() {
  ImGui::End();
  ImGui::Render();
  int w = widthPx(), h = heightPx();
  glViewport(0, 0, w, h);
  Colour bg = kit_ ? kit_->th.bg : Colour{0, 0, 0, 255};
  glClearColor(bg.r / 255.f, bg.g / 255.f, bg.b / 255.f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (keep_) {
    pixW_ = w;
    pixH_ = h;
    pixels_.assign(size_t(w) * size_t(h) * 4, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels_.data());
  }
  glfwSwapBuffers(W(win_));
  return false;
}

bool Window::savePng(const std::string& path) const {
  if (pixels_.empty()) return false;
  // OpenGL's rows run bottom-up.
  std::vector<unsigned char> flipped(pixels_.size());
  size_t row = size_t(pixW_) * 4;
  for (int y = 0; y < pixH_; ++y)
    std::copy_n(pixels_.data() + size_t(pixH_ - 1 - y) * row, row, flipped.data() + size_t(y) * row);
  return stbi_write_png(path.c_str(), pixW_, pixH_, 4, flipped.data(), int(row)) != 0;
}

void Window::setClipboard(const std::string& text) {
  if (!win_) return;
  glfwSetClipboardString(W(win_), text.c_str());
  Display* d = glfwGetX11Display();
  owner_ = 0;
  if (d) {
    Atom clip = XInternAtom(d, "CLIPBOARD", False);
    owner_ = XGetSelectionOwner(d, clip);
  }
}

bool Window::stillOwner() const {
  if (!win_) return false;
  Display* d = glfwGetX11Display();
  if (!d || owner_ == 0) return false;
  Atom clip = XInternAtom(d, "CLIPBOARD", False);
  return XGetSelectionOwner(d, clip) == owner_;
}

}  // namespace quillfort::kit
