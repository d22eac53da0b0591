// The compiled-in asset files: each as a gzip stream, generated at build time from the files of
// this folder (see embed/main.cpp). The table is constant.
#pragma once

#include <cstddef>
#include <span>

namespace ipfs::assets {

struct BindataEntry {
  const char* name;  // folder and file joined by "/"
  const unsigned char* data;
  size_t size;
};

std::span<const BindataEntry> Bindata();

}  // namespace ipfs::assets
