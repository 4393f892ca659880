#pragma once
// A forked helper process for tests that need a second process on the same
// files: a one-character command pipe each way, an alarm that bounds the
// child's life, and an exit status as the child's verdict.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace vornakel::test {

class ChildProcess {
public:
    using Body = std::function<int(ChildProcess&)>;

    explicit ChildProcess(Body body) {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (::pipe2(up, O_CLOEXEC) != 0) {
            ::close(down[0]);
            ::close(down[1]);
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::alarm(60);
            ::close(down[1]);
            ::close(up[0]);
            in_ = down[0];
            out_ = up[1];
            int code = 99;
            try {
                code = body(*this);
            } catch (...) {
                code = 98;
            }
            ::_exit(code);
        }
        ::close(down[0]);
        ::close(up[1]);
        in_ = up[0];
        out_ = down[1];
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(in_);
        ::close(out_);
    }

    pid_t pid() const { return pid_; }
    void send(char c) { (void)!::write(out_, &c, 1); }
    // The next character from the other side; 0 after the timeout or at EOF.
    char recv(int timeout_ms = 20000) {
        struct pollfd p {in_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return 0;
        char c = 0;
        return ::read(in_, &c, 1) == 1 ? c : 0;
    }
    // Exit status; -1 when the child had to be killed.
    int wait(int timeout_ms = 30000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                reaped_ = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool reaped_ = false;
};

}  // namespace vornakel::test
