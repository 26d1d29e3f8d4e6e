// ThreadSanitizer suppressions of this test program (read by the runtime of
// a ThreadSanitizer build; an unused function otherwise).
//
// cv::imread registers its codecs on first use, and GDAL, one of them, takes
// two of its own mutexes in both orders on that one thread: a lock-order
// report inside GDAL that no code of ours is part of.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "deadlock:libgdal.so\n";
}
