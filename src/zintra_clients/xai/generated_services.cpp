// Compiles the generated xAI service stubs (see src/CMakeLists.txt).
#include "zintra_core/build_config.hpp"

#if ZINTRA_HAVE_XAI
#include <xai/api/v1/chat.grpc.pb.cc>
#include <xai/api/v1/files.grpc.pb.cc>
#include <xai/api/v1/image.grpc.pb.cc>
#include <xai/api/v1/models.grpc.pb.cc>
#endif
