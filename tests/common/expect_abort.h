// Checks that a call stops the program through ggml's fatal assertion (SIGABRT with the message on
// standard error). gtest's death tests cannot be used here: the programs link Oniguruma, whose
// POSIX regcomp shadows the C library's, and gtest's regular expressions then break under the
// sanitizers. This runs the call in a forked child and reads its standard error itself.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace test {

template <typename Fn>
void expect_ggml_abort(Fn&& fn, const std::string& message) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("GGML_NO_BACKTRACE", "1", 1);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[0]);
        fn();
        _exit(0);  // returned: not an abort
    }
    close(pipe_fds[1]);
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof(buf))) > 0) {
        err.append(buf, (size_t)n);
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
        << "expected an abort with '" << message << "'; status " << status << ", stderr: " << err;
    EXPECT_NE(err.find(message), std::string::npos) << "stderr: " << err;
}

}  // namespace test
