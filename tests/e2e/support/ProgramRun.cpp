#include "ProgramRun.h"

#include <glib-unix.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "PanelHarness.h"
#include "support/Patience.h"

namespace quillora::e2e {
namespace {

// Reads what is left in a pipe; the writer has ended.
std::string readAll(int fd) {
    std::string text;
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fd);
    return text;
}

// Keeps a pipe from filling while the program runs: a chatty program would
// block on a full pipe before the test reads it.
void drainInto(int fd, std::string& text) {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
}

}  // namespace

struct RunningProgram::Child {
    bool ended = false;
    int waitStatus = 0;
    std::string output;
    std::string error;
};

RunningProgram::RunningProgram(const std::filesystem::path& program,
                               const std::vector<std::string>& environment,
                               const std::vector<std::string>& arguments)
    : child_(std::make_shared<Child>()) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    // Signal dispositions as a desktop would start the program with, not as
    // this test process (or its runner) happens to have them. The program ends
    // with the test: a panel left behind by a test that was killed would go on
    // (one test's page imports for ever, and filled a disk so).
    const GSpawnChildSetupFunc defaultSignals = [](gpointer) {
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    };
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), envp.data(), G_SPAWN_DO_NOT_REAP_CHILD,
                                  defaultSignals, nullptr, &pid_, nullptr, &outputFd_, &errorFd_,
                                  &error)) {
        ADD_FAILURE() << "cannot start " << program << ": " << error->message;
        pid_ = 0;
        return;
    }
    g_unix_set_fd_nonblocking(outputFd_, TRUE, nullptr);
    g_unix_set_fd_nonblocking(errorFd_, TRUE, nullptr);
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid_,
        [](GPid, gint status, gpointer data) {
            auto& state = **static_cast<std::shared_ptr<Child>*>(data);
            state.ended = true;
            state.waitStatus = status;
        },
        new std::shared_ptr<Child>(child_),
        [](gpointer data) { delete static_cast<std::shared_ptr<Child>*>(data); });
}

RunningProgram::~RunningProgram() {
    if (started() && !finished_) {
        kill(pid_, SIGKILL);
        finish();
    }
}

bool RunningProgram::ended() const {
    if (started() && !child_->ended) {
        drainInto(outputFd_, child_->output);
        drainInto(errorFd_, child_->error);
    }
    return !started() || child_->ended;
}

Finished RunningProgram::finish() {
    Finished finished;
    if (!started() || finished_) return finished;
    finished_ = true;
    if (!runMainLoopUntil([&] { return ended(); }, ::quillora::test::kPatience)) {
        kill(pid_, SIGKILL);
        runMainLoopUntil([&] { return child_->ended; }, 10s);
    } else if (WIFEXITED(child_->waitStatus)) {
        finished.exitStatus = WEXITSTATUS(child_->waitStatus);
    }
    g_spawn_close_pid(pid_);
    g_unix_set_fd_nonblocking(outputFd_, FALSE, nullptr);
    g_unix_set_fd_nonblocking(errorFd_, FALSE, nullptr);
    finished.standardOutput = child_->output + readAll(outputFd_);
    finished.standardError = child_->error + readAll(errorFd_);
    outputFd_ = errorFd_ = -1;
    return finished;
}

Finished runProgram(const std::filesystem::path& program,
                    const std::vector<std::string>& environment,
                    const std::function<void(GPid)>& whileRunning,
                    const std::vector<std::string>& arguments) {
    RunningProgram running(program, environment, arguments);
    if (!running.started()) return {};
    if (whileRunning) whileRunning(running.pid());
    return running.finish();
}

std::vector<std::string> withVariable(std::vector<std::string> environment, const std::string& name,
                                      const char* value) {
    std::erase_if(environment,
                  [&](const std::string& variable) { return variable.starts_with(name + "="); });
    if (value) environment.push_back(name + "=" + value);
    return environment;
}

}  // namespace quillora::e2e
