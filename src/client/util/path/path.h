// Choosing free names for new files and folders.
#pragma once

#include <string>

namespace client::util::path {

// `path` when nothing exists there, else the first of "path(1)", "path(2)", ... that is free.
std::string GetDirCountedPath(const std::string& path);

// folder/base(title)+ext when free, else the first free folder/base(title)(n)+ext, n = 1, 2, ...
// Only the last element of `title` is used, so a title cannot lead out of `folder`.
std::string GetFileCountedPath(const std::string& folder, const std::string& title,
                               const std::string& ext);

// The last element of a slash-separated path: trailing slashes are ignored, "" gives ".", and
// a path of slashes only gives "/".
std::string Base(std::string p);

}  // namespace client::util::path
