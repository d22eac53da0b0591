// One byte of initialised thread-local data, linked into every image (see the top CMakeLists.txt):
// it makes the image's thread-local template start with data that lies inside its writable
// segment. Internal linkage, so the copies in an image and in the archives it links never clash;
// kept by the compiler and by a linker that drops unused sections.
namespace {
[[gnu::used, gnu::retain]] thread_local unsigned char tlsFirst = 1;
}
