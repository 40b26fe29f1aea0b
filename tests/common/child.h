#pragma once
// A program running in the background while a test talks to it: its output is collected as it
// arrives, and the test can wait for a line, signal it and collect its exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace virel::test {

class Child {
public:
    // With withStdin the program reads a pipe that send() writes to; otherwise it inherits the
    // test's standard input.
    explicit Child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {},
                   const std::vector<std::string>& unset = {}, bool withStdin = false) {
        int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
        if (withStdin && pipe2(inPipe, O_CLOEXEC) != 0) return;
        // Everything that allocates is built before fork: a child forked while another thread
        // holds the allocator's lock would wait for it forever.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool changed = false;
            for (const auto& kv : env) changed = changed || kv.first == name;
            for (const auto& k : unset) changed = changed || k == name;
            if (!changed) envText.push_back(entry);
        }
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (withStdin) dup2(inPipe[0], 0);
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        if (withStdin) {
            close(inPipe[0]);
            in_ = inPipe[1];
        }
        out_ = outPipe[0];
        err_ = errPipe[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }

    ~Child() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    // Writes one line to the program's standard input (withStdin only).
    bool send(const std::string& line) {
        if (in_ < 0) return false;
        const std::string text = line + "\n";
        return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Reads what has arrived within timeoutMs; true once `text` is in stdout (or stderr).
    bool waitFor(const std::string& text, int timeoutMs, bool inStderr = false) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::string& s = inStderr ? err : out;
            if (s.find(text) != std::string::npos) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (!pump(static_cast<int>(left.count()))) return s.find(text) != std::string::npos;
        }
    }

    // Waits for the exit (collecting output); -1 on timeout. 128 + signal for a signalled exit.
    int wait(int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (status_ < 0) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            pump(20);
        }
        while (pump(50)) {
        }
        return status_;
    }

    // Takes in whatever output has arrived, without waiting.
    void collect() {
        while (pump(0)) {
        }
    }

    void signal(int sig) {
        if (pid_ > 0 && status_ < 0) kill(pid_, sig);
    }
    pid_t pid() const { return pid_; }

    std::string out;
    std::string err;

private:
    // One poll over both pipes; false once both are closed or nothing came within timeoutMs.
    bool pump(int timeoutMs) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (out_ < 0 && err_ < 0) return false;
        if (poll(fds, 2, timeoutMs) <= 0) return false;
        bool any = false;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_ : err_;
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
                any = true;
            } else if (n == 0) {
                close(fd);
                fd = -1;
            }
        }
        return any || out_ >= 0 || err_ >= 0;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
};

}  // namespace virel::test
