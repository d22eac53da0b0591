#include "framework/version/version.h"

#include <gtest/gtest.h>

namespace framework::version {
namespace {

TEST(Version, RecordOfThisBuild) {
  Info i = NewInfo();
  EXPECT_EQ(i.Name, "");
  EXPECT_EQ(i.Version, "");
  EXPECT_EQ(i.GitCommit, "");
  EXPECT_EQ(i.BuildTags, "");
  EXPECT_EQ(i.ServerName, "<appd>");
  EXPECT_EQ(i.ClientName, "<appcli>");
  EXPECT_EQ(i.GoVersion.rfind("go version ", 0), 0u);
  EXPECT_EQ(i.String(), ": \ngit commit: \nbuild tags: \n" + i.GoVersion);
  EXPECT_EQ(i.MarshalJSON().rfind(
                R"({"name":"","server_name":"\u003cappd\u003e","client_name":"\u003cappcli\u003e","version":"","commit":"","build_tags":"","go":"go version )",
                0),
            0u);
  EXPECT_EQ(VersionCommandOutput(false, ""), "\n");
  std::string yaml = VersionCommandOutput(true, "text");
  EXPECT_EQ(yaml.rfind("name: \"\"\nserver_name: <appd>\nclient_name: <appcli>\nversion: \"\"\n", 0), 0u);
}

}  // namespace
}  // namespace framework::version
