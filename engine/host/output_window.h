#pragma once
// The output window: a GLFW window titled "Virel" whose OpenGL context is the engine's context.
// Main thread only (GLFW's rule and ours: the main loop is the one place GL is touched).
#include <memory>
#include <string>

struct GLFWwindow;

namespace virel {

class OutputWindow {
public:
    // Creates the window hidden, with an OpenGL 3.3 core context made current on this thread
    // and a swap interval of 1. nullptr and a reason when there is no display or no context.
    static std::unique_ptr<OutputWindow> create(int width, int height, std::string& error);
    ~OutputWindow();
    OutputWindow(const OutputWindow&) = delete;
    OutputWindow& operator=(const OutputWindow&) = delete;

    void show();
    void hide();
    // Shown and not minimised: the frames it presents can be seen.
    bool visible() const;
    bool shown() const;
    // The user asked to close it since the last call; the window stays open (closing hides).
    bool takeCloseRequest();

    void pollEvents();
    void swapBuffers();
    void framebufferSize(int& width, int& height) const;
    // The refresh rate of the monitor the window is on (the primary one when unknown), in Hz;
    // 60 when nothing says.
    double refreshRateHz() const;

private:
    OutputWindow() = default;
    static void onClose(GLFWwindow* window);

    GLFWwindow* window_ = nullptr;
    bool closeRequested_ = false;
};

}  // namespace virel
