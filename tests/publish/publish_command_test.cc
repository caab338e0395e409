#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "publish_test_support.h"
#include "sign/sign_password.h"
#include "temp_dir.h"
#include "test_seed.h"

// The command line that publishers and scripts rely on.
namespace halv::publish {
namespace {

using test::ExpectServedStateIntact;
using test::Leftovers;
using test::PseudoRandomBytes;
using test::ReadFile;
using test::ReadNodes;
using test::ReadPackage;
using test::RunPublish;
using test::WriteFile;

namespace fs = std::filesystem;

TEST(PublishCommandTest, HelpExplainsEveryOption) {
  std::string help;
  EXPECT_EQ(RunPublish("--help", &help), 0);
  for (const char* option :
       {"--input DIR", "--output DIR", "--partner ID", "--package ID", "--package-version ID",
        "--name NAME", "--run PATH", "--chunk-size BYTES", "--link", "RISKY", "--allow-empty",
        "--node [https://]HOST[:PORT][/PATH][=WEIGHT]", "never changes", "[::1]", "TLS",
        "--sign SECRET_KEY_FILE", ".minisig", kSignPasswordVariable}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

TEST(PublishCommandTest, PublishesAndRefusesBadCommandLines) {
  test::TempDir temp;
  WriteFile(temp.Child("in/bin/app"), PseudoRandomBytes(5000, 3));
  const std::string base = "--input " + temp.Child("in") + " --output " + temp.Child("out") +
                           " --partner R --package abc --package-version 7 --name 'Demo App'";
  std::string output;
  EXPECT_EQ(RunPublish(base + " --run bin/app --chunk-size 1000 --node 127.0.0.1:8081=2 --node "
                              "127.0.0.1:8082",
                       &output),
            0)
      << output;
  const auto manifest = ReadPackage(temp.Child("out/manifests/abc/current.xml"));
  EXPECT_EQ(manifest.GetName(), "Demo App");
  ASSERT_TRUE(manifest.GetRunFile());
  EXPECT_EQ(manifest.GetRunFile()->GetChecksums().size(), 5u);
  EXPECT_EQ(ReadNodes(temp.Child("out/nodes/R.xml")).GetNodes().size(), 2u);

  EXPECT_EQ(RunPublish(base + " --package-version=8 --chunk-size=1048576 --node=h", &output), 0)
      << output;
  EXPECT_EQ(ReadPackage(temp.Child("out/manifests/abc/8.xml")).GetFiles()[0]->GetChunkSize(),
            1048576u);

  for (const std::string& bad :
       {base, base + " --node h --chunk-size 0", base + " --node h --chunk-size 4294967296",
        base + " --node h --chunk-size -1", base + " --node h --bogus", base + " --node h:port",
        base + " --node h --run"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RunPublish(bad, &output), 2) << output;
    EXPECT_NE(output.find("--help"), std::string::npos) << output;
  }
  EXPECT_EQ(RunPublish(base + " --node h --run missing", &output), 1) << output;
}

std::string PublishArguments(const test::TempDir& temp, const std::string& version) {
  return "--input " + temp.Child("in") + " --output " + temp.Child("out") +
         " --partner R --package abc --package-version " + version + " --name Demo --node h";
}

TEST(PublishCommandTest, RefusalsEscapeControlCharactersAndWaitForNoWork) {
  test::TempDir temp;
  WriteFile(temp.Child("in/f"), "x");
  std::string output;
  EXPECT_EQ(
      RunPublish(PublishArguments(temp, "7") + " --partner \"$(printf 'a\\033[31mb')\"", &output),
      1);
  EXPECT_NE(output.find("\"a\\x1b[31mb\""), std::string::npos) << output;
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(temp.Child("out")));
}

TEST(PublishCommandTest, TwoPublicationsOfOneVersionAtOnceBothFinishComplete) {
  test::TempDir temp;
  for (int i = 0; i < 300; ++i)
    WriteFile(temp.Child("in/f" + std::to_string(i)), PseudoRandomBytes(3000, i));
  const std::string one = std::string(HALV_PUBLISH_BINARY) + " " + PublishArguments(temp, "7");
  const std::string both = "(" + one + " >" + temp.Child("o1") + " 2>&1; echo $? >" +
                           temp.Child("r1") + ") & (" + one + " >" + temp.Child("o2") +
                           " 2>&1; echo $? >" + temp.Child("r2") + ") & wait";
  ASSERT_EQ(std::system(("bash -c '" + both + "'").c_str()), 0);
  EXPECT_EQ(ReadFile(temp.Child("r1")), "0\n") << ReadFile(temp.Child("o1"));
  EXPECT_EQ(ReadFile(temp.Child("r2")), "0\n") << ReadFile(temp.Child("o2"));
  // One of them placed the files; the other found them published, complete.
  const std::string outputs = ReadFile(temp.Child("o1")) + ReadFile(temp.Child("o2"));
  EXPECT_NE(outputs.find("300 files"), std::string::npos) << outputs;
  EXPECT_NE(outputs.find("same content"), std::string::npos) << outputs;
  EXPECT_EQ(ReadPackage(temp.Child("out/manifests/abc/current.xml")).GetFiles().size(), 300u);
  ExpectServedStateIntact(temp.Child("out"));
}

pid_t SpawnPublish(const std::string& arguments) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string command =
        "exec " + std::string(HALV_PUBLISH_BINARY) + " " + arguments + " >/dev/null 2>&1";
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(PublishCommandTest, AKillAtAnyMomentLeavesTheServedStateIntact) {
  test::TempDir temp;
  // Small enough that checking every served version after every kill stays quick in the
  // sanitizer builds, where each check reads all versions published so far.
  for (int i = 0; i < 20; ++i) {
    WriteFile(temp.Child("in/f" + std::to_string(i)), PseudoRandomBytes(std::size_t{256} << 10, i));
  }
  // How long a whole run takes here, so that the kills below spread over all of it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunPublish(PublishArguments(temp, "1")), 0);
  const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  const std::uint32_t seed = test::TestSeed();
  SCOPED_TRACE("HALV_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> moment(0, runTime.count());
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // A new version, and a republish of the version before it, each killed part way.
    for (const std::string& version : {std::to_string(round + 2), std::to_string(round + 1)}) {
      const pid_t pid = SpawnPublish(PublishArguments(temp, version));
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ExpectServedStateIntact(temp.Child("out"));
    }
  }
  // The next complete run tidies up whatever the killed ones left.
  std::string output;
  ASSERT_EQ(RunPublish(PublishArguments(temp, "100"), &output), 0) << output;
  EXPECT_TRUE(Leftovers(temp.Child("out")).empty());
  for (const auto& version : fs::directory_iterator(temp.Child("out/packages/R/abc"))) {
    std::string name = version.path().filename().string();
    // A version's block file, ".VERSION.blocks", belongs to its document too.
    if (name.front() == '.' && name.size() > 8) name = name.substr(1, name.size() - 8);
    EXPECT_TRUE(fs::exists(temp.Child("out/manifests/abc/" + name + ".xml"))) << name;
  }
  ExpectServedStateIntact(temp.Child("out"));
  EXPECT_EQ(ReadPackage(temp.Child("out/manifests/abc/current.xml")).GetVersionId(), "100");
}

TEST(PublishCommandTest, AWriteFailureNamesThePathAndTheReasonAndLeavesNothingBehind) {
  test::TempDir temp;
  // A file size limit stands in for a full disk: writes beyond it fail with EFBIG, as they
  // fail with ENOSPC on a full disk.
  WriteFile(temp.Child("in/big"), PseudoRandomBytes(300'000, 1));
  const struct {
    const char* what;
    std::string options;
    std::string failing;
  } cases[] = {
      {"copying a file", " --node h", "big"},
      // Linked files need no space; the document of 300000 checksums (2.4 MB) does.
      {"writing the document", " --link --chunk-size 1 --node h", ".7.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string command = "bash -c \"trap '' XFSZ; ulimit -f 200; exec " +
                                std::string(HALV_PUBLISH_BINARY) + " " +
                                PublishArguments(temp, "7") + c.options + "\"";
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_NE(output.find(c.failing), std::string::npos) << output;
    EXPECT_NE(output.find(std::strerror(EFBIG)), std::string::npos) << output;
    EXPECT_TRUE(Leftovers(temp.Child("out")).empty());
    EXPECT_FALSE(fs::exists(temp.Child("out/manifests/abc/7.xml")));
    EXPECT_FALSE(fs::exists(temp.Child("out/packages/R/abc/7")));
  }
}

}  // namespace
}  // namespace halv::publish
