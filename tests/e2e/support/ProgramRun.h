#pragma once

// Programs started as a desktop starts them, watched from the test's main loop.

#include <glib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillora::e2e {

struct Finished {
    int exitStatus = -1;  // -1: did not end in time (it is killed), or a signal ended it
    std::string standardOutput;
    std::string standardError;
};

// One program running with its own output and error pipes.
class RunningProgram {
  public:
    RunningProgram(const std::filesystem::path& program,
                   const std::vector<std::string>& environment,
                   const std::vector<std::string>& arguments = {});
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool started() const { return pid_ != 0; }
    GPid pid() const { return pid_; }
    bool ended() const;
    // Turns the main loop until the program ends (killing it when it has not
    // after the loop's limit), then collects what it wrote.
    Finished finish();

  private:
    struct Child;
    GPid pid_ = 0;
    int outputFd_ = -1;
    int errorFd_ = -1;
    std::shared_ptr<Child> child_;
    bool finished_ = false;
};

// One run of a program; `whileRunning` gets its pid and returns when the
// program should be left to end by itself.
Finished runProgram(const std::filesystem::path& program,
                    const std::vector<std::string>& environment,
                    const std::function<void(GPid)>& whileRunning = {},
                    const std::vector<std::string>& arguments = {});

// `environment` with `name` set to `value` (none: unset).
std::vector<std::string> withVariable(std::vector<std::string> environment, const std::string& name,
                                      const char* value);

}  // namespace quillora::e2e
