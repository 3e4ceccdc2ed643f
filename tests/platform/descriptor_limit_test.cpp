/*
 * Checks that the process raises its soft open-file limit to the hard limit, while programs it
 * starts still get the soft limit it had before. ScopedDescriptorLimit first lowers the soft limit
 * to 512, so the raise is visible.
 */
#include "platform/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "platform/process.hpp"
#include "support/connection_flood.hpp"

namespace mivora {
namespace {

TEST(DescriptorLimitTest, RaisedToTheHardLimitWhileChildrenGetTheFormerOne) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Skips when the hard limit is unlimited or not above 512, since then the raise could not be
    // told apart from the lowered limit.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max <= 512) GTEST_SKIP() << "no room to raise the limit";
    testing::ScopedDescriptorLimit lowered(512);  // the limit this process was given
    ASSERT_TRUE(lowered.ok());

    EXPECT_EQ(raise_descriptor_limit(), static_cast<std::size_t>(limit.rlim_max));
    EXPECT_EQ(descriptor_limit(), static_cast<std::size_t>(limit.rlim_max));
    EXPECT_EQ(descriptor_limit_for_children(), 512u);
    EXPECT_EQ(raise_descriptor_limit(), static_cast<std::size_t>(limit.rlim_max)) << "a second raise changes nothing";
    EXPECT_EQ(descriptor_limit_for_children(), 512u);

    // A program started from here sees the limit it would have seen without the raise.
    platform::SpawnOptions shell;
    shell.program = "/bin/sh";
    shell.args = {"-c", "ulimit -Sn; ulimit -Hn"};
    auto run = platform::run_captured(shell, {});
    ASSERT_TRUE(run) << run.error().detail;
    // The shell prints its soft limit and then its hard limit; with a hard limit of 4096 the
    // output must be "512\n4096\n".
    EXPECT_EQ(run->stdout_bytes, "512\n" + std::to_string(limit.rlim_max) + "\n");
}

}  // namespace
}  // namespace mivora
