// The one exported symbol of libkrel_tool_media.so: the table of its
// functions (media_module.h), stamped with the version of this build.
#include "media/cv_media.h"
#include "media_module.h"

#ifndef KREL_VERSION
#error "KREL_VERSION names the build the tool and its module come from"
#endif

extern "C" __attribute__((visibility("default"))) const krel::cli::MediaFunctions* krel_tool_media_functions() {
  static const krel::cli::MediaFunctions functions = {
      KREL_VERSION,
      &krel::cli::media::LoadImage,
      &krel::cli::media::SaveImage,
      &krel::cli::media::HaveImageWriter,
      &krel::cli::media::OpenVideoFile,
      &krel::cli::media::OpenCamera,
      &krel::cli::media::OpenVideoSink,
  };
  return &functions;
}
