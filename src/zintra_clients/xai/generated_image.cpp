// Compiles the generated xAI messages of image.proto (one unit per file: generated units cannot share one).
#include "zintra_core/build_config.hpp"

#if ZINTRA_HAVE_XAI
#include <xai/api/v1/image.pb.cc>
#endif
