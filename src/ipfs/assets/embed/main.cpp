// Build-time tool: writes a C++ source holding each named file of a folder as a gzip stream
// (no file name, modification time 0, operating-system byte 255), for the asset table.
//
//   zuln_embed_assets <output.cpp> <folder> <name>...
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool Gzip(const std::string& in, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  gz_header h{};
  h.os = 255;
  if (deflateSetHeader(&zs, &h) != Z_OK) return false;
  out.resize(deflateBound(&zs, in.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return r == Z_STREAM_END;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <output.cpp> <folder> <name>...\n", argv[0]);
    return 2;
  }
  std::ostringstream src;
  src << "// Generated at build time from the files of src/ipfs/assets; do not edit.\n"
         "#include \"ipfs/assets/bindata.h\"\n\nnamespace ipfs::assets {\nnamespace {\n";
  std::vector<std::string> names;
  for (int i = 3; i < argc; ++i) {
    std::ifstream f(std::string(argv[2]) + "/" + argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot read %s/%s\n", argv[2], argv[i]);
      return 1;
    }
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string gz;
    if (!Gzip(data, gz)) {
      std::fprintf(stderr, "cannot compress %s\n", argv[i]);
      return 1;
    }
    src << "const unsigned char a" << names.size() << "[] = {";
    for (size_t j = 0; j < gz.size(); ++j) {
      if (j % 16 == 0) src << "\n   ";
      src << " " << static_cast<unsigned>(static_cast<unsigned char>(gz[j])) << ",";
    }
    src << "\n};\n";
    names.emplace_back(argv[i]);
  }
  src << "const BindataEntry kTable[] = {\n";
  for (size_t i = 0; i < names.size(); ++i) {
    src << "    {\"" << names[i] << "\", a" << i << ", sizeof(a" << i << ")},\n";
  }
  src << "};\n}  // namespace\n\nstd::span<const BindataEntry> Bindata() { return kTable; }\n\n"
         "}  // namespace ipfs::assets\n";
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << src.str();
  return out ? 0 : 1;
}
