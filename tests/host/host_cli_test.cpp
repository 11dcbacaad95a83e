// qxzlmk-host's command line and its first-run configuration.
#include <gtest/gtest.h>

#include "host_process.h"

using namespace hosttest;

namespace {

std::string caseFolder(const std::string &name) {
    std::string dir = std::string(QX_BINARY_DIR) + "/host_test/cases/" + name + "-" + std::to_string(getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

struct BadArgs {
    std::vector<std::string> args;
    const char *message;
};

} // namespace

TEST(HostCommandLine, HelpDescribesTheOptionsAndStartsNothing) {
    std::string dir = caseFolder("help");
    RunResult r = runProgram({QXZLMK_HOST_PATH, "--help"}, dir);
    EXPECT_EQ(r.exitCode, 0);
    for (const char *word :
         {"--config PATH", "--channels N", "--help", "SIGINT", "SIGUSR1", "./run/qxZlmkConfig.ini"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
    }
    EXPECT_FALSE(fs::exists(dir + "/run"));
    fs::remove_all(dir);
}

TEST(HostCommandLine, UnusableArgumentsExitTwoWithAReason) {
    const BadArgs cases[] = {
        {{"--channels", "0"}, "1 to 15"},          {{"--channels", "16"}, "1 to 15"},
        {{"--channels", "two"}, "1 to 15"},        {{"--channels=-1"}, "1 to 15"},
        {{"--channels"}, "needs a value"},         {{"--config"}, "needs a value"},
        {{"--config="}, "needs a file path"},      {{"--verbose"}, "unknown argument \"--verbose\""},
        {{"extra"}, "unknown argument \"extra\""},
    };
    std::string dir = caseFolder("badargs");
    for (const auto &c : cases) {
        std::vector<std::string> argv = {QXZLMK_HOST_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = runProgram(argv, dir);
        EXPECT_EQ(r.exitCode, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    }
    // Nothing is written for a command line that is refused.
    EXPECT_FALSE(fs::exists(dir + "/run"));
    fs::remove_all(dir);
}

// Without --config the host writes ./run/qxZlmkConfig.ini with the development settings; this
// run therefore uses the fixed development ports for a moment (only the file is checked).
TEST(HostCommandLine, FirstRunWritesTheDevelopmentConfigurationAndLaterRunsKeepIt) {
    std::string dir = caseFolder("firstrun");
    const std::string config = dir + "/run/qxZlmkConfig.ini";
    {
        HostProcess host;
        ASSERT_TRUE(host.start({"--channels", "1"}, dir, dir + "/host1.log"));
        ASSERT_TRUE(waitFor([&] { return fs::exists(config) || host.exited(); }, 30)) << host.log();
        ASSERT_TRUE(fs::exists(config)) << host.log();
        // Let the module read and complete the file before it is told to stop.
        waitFor([&] { return host.log().find("ZLMK: Start ZLMK Service") != std::string::npos || host.exited(); }, 30);
        EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
        // The module's process-wide threads were ended by main, not left to the exit handlers.
        const std::string log = host.log();
        const size_t threads_end = log.find("ZLMK: process-wide threads stopped");
        EXPECT_NE(threads_end, std::string::npos) << log;
        EXPECT_LT(threads_end, log.find("HOST: stopped")) << log;
    }
    const std::string text = readFile(config);
    for (std::string line : {"port=8080", "port=1935", "sslport=19350", "interfaces=lo"}) {
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    }
    EXPECT_NE(text.find("rootPath=" + dir + "/run/www\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_directory(dir + "/run/www"));
    // It holds the API secret: the owner alone may read it.
    struct stat st;
    ASSERT_EQ(stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A file that exists is used as it is, not replaced by the defaults.
    std::string edited = std::regex_replace(text, std::regex("\ninterfaces=lo\n"), "\ninterfaces=lo;eth0\n");
    ASSERT_NE(edited, text);
    writeFile(config, edited);
    {
        HostProcess host;
        ASSERT_TRUE(host.start({"--channels", "1"}, dir, dir + "/host2.log"));
        waitFor([&] { return host.log().find("HOST: running") != std::string::npos || host.exited(); }, 30);
        EXPECT_EQ(host.stop(SIGINT), 0) << host.log();
        EXPECT_EQ(host.log().find("wrote the development configuration"), std::string::npos);
    }
    EXPECT_NE(readFile(config).find("\ninterfaces=lo;eth0\n"), std::string::npos);
    fs::remove_all(dir);
}
