// The program started where no display is: the line it prints must start it under Xvfb
// from wherever the operator stands.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ui_test_main.h"

using testsupport::TempDir;

namespace {

// Runs a shell command line in dir without a display and returns what it printed on
// standard output and standard error, and its exit code.
struct ShellRun {
    std::string out;
    int rc = -1;
};
ShellRun RunInDir(const std::string& dir, const std::string& line, const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        if (chdir(dir.c_str()) != 0) _exit(126);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        setenv("PATH", path.c_str(), 1);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    ShellRun r;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

ino_t Inode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// The program's own build, and a copy of it in a folder whose name a shell would split or
// misread; each started from another folder, as run.sh does.
TEST(AppStart, WithoutADisplayTheHintStartsTheProgramFromAnyFolder) {
    TempDir tmp;
    const std::string odd = tmp / "dir with blank's";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    const std::string copy = odd + "/veltmoor";
    {
        std::ifstream in(VELTMOOR_PROGRAM, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    // Stands in for xvfb-run: tells which file the hint would start, without a window.
    const std::string bin = tmp / "bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    {
        std::ofstream shim(bin + "/xvfb-run");
        shim << "#!/bin/sh\n[ \"$1\" = -a ] && [ $# -eq 2 ] && [ -x \"$2\" ] && "
                "stat -L -c 'inode %i' \"$2\"\n";
    }
    ASSERT_EQ(chmod((bin + "/xvfb-run").c_str(), 0755), 0);
    const std::string elsewhere = tmp / "elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);

    for (const std::string& program : {std::string(VELTMOOR_PROGRAM), copy}) {
        SCOPED_TRACE(program);
        const ShellRun first = RunInDir(elsewhere, "exec " + Quoted(program), "/usr/bin:/bin");
        EXPECT_EQ(first.rc, 1);
        const std::string lead = "xvfb-run -a ";
        const size_t at = first.out.find(lead);
        ASSERT_NE(at, std::string::npos) << first.out;
        const std::string hint = first.out.substr(at, first.out.find('\n', at) - at);
        const ShellRun second = RunInDir(elsewhere, hint, bin + ":/usr/bin:/bin");
        EXPECT_EQ(second.rc, 0) << hint;
        EXPECT_EQ(second.out, "inode " + std::to_string(Inode(program)) + "\n") << hint;
    }
}

int main(int argc, char** argv) { return uitest::RunUiTests(argc, argv); }
