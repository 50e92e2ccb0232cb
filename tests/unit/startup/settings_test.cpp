// Settings come from vutra.conf and are overridden by the environment.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "TestSupport.h"
#include "platform/settings/Settings.h"

TEST(Settings, ParsesTheFileThenAppliesTheEnvironment) {
    ::setenv("VUTRA_SUPPORT_EMAIL", "env@example.com", 1);
    ::unsetenv("VUTRA_SITE_HOST");
    ::unsetenv("VUTRA_STALL_SECONDS");
    ::unsetenv("VUTRA_COMPONENTS_DIR");
    const auto s = vutra::parseSettings(
        "# comment\n  # site_host = commented.example.com\n site_host = updates.example.com:8443 \nsupport_email=file@example.com\n"
        "stall_seconds = 7\nunknown = x\ncredentials_passphrase = a#b\n",
        "/opt/vutra/");
    EXPECT_EQ(s.siteHost, "updates.example.com:8443");
    EXPECT_EQ(s.supportEmail, "env@example.com");
    EXPECT_EQ(s.stallSeconds, 7);
    EXPECT_EQ(s.credentialsPassphrase, "a#b");
    // No components/ beside the program: the installed layout.
    EXPECT_EQ(s.componentsDir, "/opt/lib/vutra/components/");
    EXPECT_EQ(s.siteScheme, "https");
    EXPECT_EQ(s.ftpTls, "try");
    ::unsetenv("VUTRA_SUPPORT_EMAIL");
}

TEST(Settings, ComponentsBesideTheProgramWinOverTheInstalledLayout) {
    ::unsetenv("VUTRA_COMPONENTS_DIR");
    vutra::test::TempDir dir;
    ASSERT_EQ(::mkdir((dir.path() + "bin").c_str(), 0700), 0);
    EXPECT_EQ(vutra::parseSettings("", dir.path() + "bin/").componentsDir, dir.path() + "lib/vutra/components/");
    ASSERT_EQ(::mkdir((dir.path() + "bin/components").c_str(), 0700), 0);
    EXPECT_EQ(vutra::parseSettings("", dir.path() + "bin/").componentsDir, dir.path() + "bin/components/");
}
