// Several units on one workstation: simulated boards side by side
// (sim/boards.h), each with its own update service, pty and namespaces,
// against the host tool.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "boards.h"
#include "sandbox.h"
#include "simlink.h"

namespace {

const std::string kScript = "#!/bin/sh\necho finished > /mnt/userdata/mark\n";

std::string Archive(const std::string &image, const std::string &path)
{
    return sim::MakeArchive({{"uImage_DM810X_TI_EVM", image}, {"upgradefinish", kScript}}, path);
}

sbx::Result Tool(std::vector<std::string> args, int timeoutMs = 120000)
{
    args.insert(args.begin(), sbx::Program("vou-update"));
    return sbx::Run(args, {}, timeoutMs);
}

// Every unit answers at 10.77.0.1 on its own link; the host has two links to
// that address, and only ADDR%IFACE says which unit is meant.
TEST(UnitsOnTheNetwork, SameAddressBehindTwoInterfacesEachGetsItsOwnArchive)
{
    ASSERT_EQ("", sbx::EnterNetNamespace());
    sim::Board a(0, {.faults = {}, .unitEnv = {}, .hostInterface = "unita"});
    sim::Board b(1, {.faults = {}, .unitEnv = {}, .hostInterface = "unitb"});
    const std::string imageA = sim::Filler(50000, 11), imageB = sim::Filler(50000, 22);
    ASSERT_FALSE(Archive(imageA, "/opt/tmp/a.tar.gz").empty());
    ASSERT_FALSE(Archive(imageB, "/opt/tmp/b.tar.gz").empty());

    const sbx::Result which = Tool({"-u", "10.77.0.1", "-r", "0", "-t", "200", "state"});
    EXPECT_EQ(1, which.status) << which.out << which.err;
    EXPECT_NE(std::string::npos, which.err.find("2 interfaces (unita, unitb)")) << which.err;
    EXPECT_NE(std::string::npos, which.err.find("-u 10.77.0.1%unita")) << which.err;

    const sbx::Result toB = Tool({"-u", "10.77.0.1%unitb", "push", "/opt/tmp/b.tar.gz"});
    EXPECT_EQ(0, toB.status) << toB.out << toB.err;
    const sbx::Result toA = Tool({"-u", "10.77.0.1%unita:9310", "push", "/opt/tmp/a.tar.gz"});
    EXPECT_EQ(0, toA.status) << toA.out << toA.err;
    EXPECT_TRUE(a.NandHolds(imageA)) << a.Output();
    EXPECT_TRUE(b.NandHolds(imageB)) << b.Output();
    EXPECT_EQ("finished\n", sbx::ReadFile(a.Path("/mnt/userdata/mark")));
    EXPECT_EQ("finished\n", sbx::ReadFile(b.Path("/mnt/userdata/mark")));

    // Tying the socket to an interface takes no privilege on the workstation.
    const sbx::Result nobody = sbx::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         "--inh-caps=-all", "--bounding-set=-all", sbx::Program("vou-update"), "-u",
                                         "10.77.0.1%unitb", "version"});
    EXPECT_EQ(0, nobody.status) << nobody.out << nobody.err;
    const sbx::Result missing = Tool({"-u", "10.77.0.1%unitc", "version"});
    EXPECT_EQ(3, missing.status) << missing.err;
    EXPECT_NE(std::string::npos, missing.err.find("unitc: no such network interface")) << missing.err;
}

}  // namespace
