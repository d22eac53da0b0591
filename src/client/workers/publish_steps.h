// The parts of the publish worker that stand alone: the password group, the file tree of the
// copy and the screenshots.
#pragma once

#include <string>
#include <vector>

#include "client/util/files/files.h"
#include "platform/error.h"

namespace client::workers {

// The kind and remark of the watch of a create-copyright transaction.
inline constexpr int32_t kTxKindPublish = 1;
inline constexpr const char* kPublishRemark = "发布资源";
// The resource type sent with a publish: the client publishes videos only, and the index keeps
// the type as a number, so the video type travels as its decimal code.
inline constexpr const char* kResourceType = "1";

// 64 characters of [A-Za-z0-9] from the system's secure random source, each equally likely.
std::string NewPasswordGroup();

// The tree {is_dir, size, name, content} of a file or folder; entries in name order, a
// folder's size the sum of its files.
platform::Result<util::files::Files> FileTree(const std::string& path);

// The video's length in seconds, read from the video tool's description of it.
platform::Result<double> VideoSeconds(const std::string& path);

// Up to four JPEG frames 480 wide at 20, 40, 60 and 80 % of the video into `folder` ("1.jpg" to
// "4.jpg"); their paths. No frame at all is the error.
platform::Result<std::vector<std::string>> TakeScreenshots(const std::string& video, const std::string& folder);

}  // namespace client::workers
