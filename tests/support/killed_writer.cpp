/*
 * Forks a child that keeps calling write with 1, 2, 3, ... and sends one byte on a pipe after call
 * ready_after. The parent blocks for that byte, sleeps delay_us, then SIGKILLs and reaps the
 * child.
 */
#include "support/killed_writer.hpp"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace dz::testing {

bool kill_writer_midway(const std::function<void(int)>& write, int ready_after, unsigned delay_us) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::close(ready[0]);
        for (int n = 1;; ++n) {
            write(n);
            if (n == ready_after) {
                char c = 1;
                if (::write(ready[1], &c, 1) != 1) ::_exit(1);
            }
        }
    }
    ::close(ready[1]);
    char c;
    bool got_ready = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (got_ready) ::usleep(delay_us);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return got_ready;
}

} // namespace dz::testing
