/*
 * Wraps one GLFW window and its context: create() checks for a display, initialises GLFW, makes a
 * hidden core-profile window current and centres it, and the destructor undoes all of that,
 * glfwTerminate included. The close button never destroys the window: onClose records a request
 * that the owner collects through takeCloseRequest().
 */
#include "host/output_window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstdlib>

namespace virel {

namespace {

std::string glfwLastError() {
    const char* description = nullptr;
    glfwGetError(&description);
    return description ? description : "(no error given)";
}

bool displayNamed() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    // Either an X11 or a Wayland display name, non-empty, is enough.
    return (x && *x) || (w && *w);
}

}  // namespace

std::unique_ptr<OutputWindow> OutputWindow::create(int width, int height, std::string& error) {
    if (!displayNamed()) {
        error = "no display";
        return nullptr;
    }
    if (!glfwInit()) {
        error = glfwLastError();
        return nullptr;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHint(GLFW_DOUBLEBUFFER, GLFW_TRUE);
    GLFWwindow* w = glfwCreateWindow(width, height, "Virel", nullptr, nullptr);
    if (!w) {
        error = glfwLastError();
        // glfwInit succeeded above, so the failed-window path must undo it here.
        glfwTerminate();
        return nullptr;
    }
    std::unique_ptr<OutputWindow> out(new OutputWindow());
    out->window_ = w;
    // The static close callback finds this object through the window's user pointer.
    glfwSetWindowUserPointer(w, out.get());
    glfwSetWindowCloseCallback(w, onClose);
    glfwMakeContextCurrent(w);
    glfwSwapInterval(1);
    // Centre it on the primary monitor, as a performer expects a new output window to appear.
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
            int mx = 0, my = 0;
            glfwGetMonitorPos(monitor, &mx, &my);
            // For example a 1280x720 window on a 1920x1080 monitor at (0,0) lands at (320,180); a
            // window larger than the monitor gets a negative offset.
            glfwSetWindowPos(w, mx + (mode->width - width) / 2, my + (mode->height - height) / 2);
        }
    }
    return out;
}

OutputWindow::~OutputWindow() {
    if (window_) {
        // Releases the context from this thread before the window that owns it is destroyed, then
        // ends the GLFW session create() started.
        glfwMakeContextCurrent(nullptr);
        glfwDestroyWindow(window_);
        glfwTerminate();
    }
}

void OutputWindow::onClose(GLFWwindow* window) {
    auto* self = static_cast<OutputWindow*>(glfwGetWindowUserPointer(window));
    // Clearing the flag keeps glfwWindowShouldClose false, so the click only sets closeRequested_.
    glfwSetWindowShouldClose(window, GLFW_FALSE);  // closing hides, never destroys
    if (self) self->closeRequested_ = true;
}

void OutputWindow::show() {
    glfwShowWindow(window_);
    glfwFocusWindow(window_);
}

void OutputWindow::hide() { glfwHideWindow(window_); }

bool OutputWindow::shown() const { return glfwGetWindowAttrib(window_, GLFW_VISIBLE) == GLFW_TRUE; }

bool OutputWindow::visible() const { return shown() && glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != GLFW_TRUE; }

bool OutputWindow::takeCloseRequest() {
    const bool was = closeRequested_;
    // Read and clear: each close click is reported once.
    closeRequested_ = false;
    return was;
}

void OutputWindow::pollEvents() { glfwPollEvents(); }

void OutputWindow::swapBuffers() { glfwSwapBuffers(window_); }

void OutputWindow::framebufferSize(int& width, int& height) const { glfwGetFramebufferSize(window_, &width, &height); }

double OutputWindow::refreshRateHz() const {
    GLFWmonitor* monitor = glfwGetWindowMonitor(window_);
    // glfwGetWindowMonitor is non-null only for a full-screen window, so a windowed one reports
    // the primary monitor's rate.
    if (!monitor) monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    return (mode && mode->refreshRate > 0) ? mode->refreshRate : 60.0;
}

}  // namespace virel
