#pragma once
// A private Xvfb display for tests that open windows. Started once per test binary; DISPLAY
// points at it for the rest of the process (and for the programs it starts).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace virel::test {

class Xvfb {
public:
    // False when Xvfb is not installed or does not come up within a few seconds.
    bool start(int width = 1024, int height = 768) {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return false;
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int n = 90 + static_cast<int>((getpid() + attempt * 7) % 400);
            char lock[64], socket[64], display[16], screen[48];
            std::snprintf(lock, sizeof lock, "/tmp/.X%d-lock", n);
            std::snprintf(socket, sizeof socket, "/tmp/.X11-unix/X%d", n);
            std::snprintf(display, sizeof display, ":%d", n);
            std::snprintf(screen, sizeof screen, "%dx%dx24", width, height);
            if (access(lock, F_OK) == 0) continue;
            display_ = display;
            pid_ = fork();
            if (pid_ == 0) {
                // A caller that blocks SIGTERM for itself (the engine's main loop does) must not
                // hand that to the server, or stop() could never end it.
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                execl("/usr/bin/Xvfb", "Xvfb", display, "-screen", "0", screen, "-nolisten", "tcp",
                      "-noreset", static_cast<char*>(nullptr));
                _exit(127);
            }
            for (int i = 0; i < 100; ++i) {
                struct stat st {};
                if (stat(socket, &st) == 0) {
                    setenv("DISPLAY", display_.c_str(), 1);
                    unsetenv("WAYLAND_DISPLAY");
                    return true;
                }
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) break;  // lost the race for n
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            stop();
        }
        return false;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
    }

    ~Xvfb() { stop(); }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace virel::test
